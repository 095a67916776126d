/*
 * Guesses the MIME type of a block of bytes from its content alone. DetectContentType runs a fixed
 * sequence of checks and returns at the first hit: HTML tags, XML, plain prefixes, the table of
 * masked signatures, then the MP4 box. Data that none of them claims is scanned for binary bytes,
 * which decides between application/octet-stream and UTF-8 text, so there is always an answer. The
 * helpers are pure functions over string views and share only constant data.
 */
#include "httpserver/sniff.h"

#include <array>
#include <cctype>
#include <cstdint>

namespace tovo_mg::httpserver {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// Binary data bytes of the WHATWG rules: control characters other than the
// usual whitespace and ESC.
bool IsBinaryByte(unsigned char c) {
  // ESC (0x1B) passes, and so does everything from 0x7F up, so UTF-8 text in any language still
  // counts as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML signature: after leading whitespace, the pattern (letters compared
// case-insensitively) followed by a tag-terminating byte.
bool MatchHtml(std::string_view data, std::string_view pattern) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(data[i])) ++i;
  // i never passes data.size(), so the subtraction cannot wrap. The extra byte is the terminator:
  // data ending right after "<B" does not match.
  if (data.size() - i < pattern.size() + 1) return false;
  for (size_t k = 0; k < pattern.size(); ++k) {
    unsigned char b = data[i + k];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48), so pattern letters must be upper case.
    // Other bytes stay as they are: the '1' of "<H1" (0x31) would become 0x11 and never match.
    if (std::isalpha(static_cast<unsigned char>(pattern[k]))) b &= 0xDF;
    if (b != static_cast<unsigned char>(pattern[k])) return false;
  }
  // The terminator keeps "<B" from claiming "<BODY>", so the order of the patterns does not
  // matter.
  return IsTagTerminator(data[i + pattern.size()]);
}

// A masked signature: (data & mask) == pattern over the pattern's length,
// optionally after leading whitespace.
bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask,
                 bool skip_ws = false) {
  size_t i = 0;
  if (skip_ws) {
    while (i < data.size() && IsWhitespace(data[i])) ++i;
  }
  if (data.size() - i < pattern.size()) return false;
  for (size_t k = 0; k < pattern.size(); ++k) {
    // The mask must be at least as long as the pattern. Where a mask byte is 0 the pattern byte
    // must be 0 too, and any data byte passes.
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(mask[k])) !=
        static_cast<unsigned char>(pattern[k])) {
      return false;
    }
  }
  return true;
}

bool HasPrefix(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// The MP4 rule: an "ftyp" box whose brands include "mp4".
bool MatchMp4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box size is big-endian. Going through uint8_t keeps bytes from 0x80 up from being
  // sign-extended into the higher bits.
  const uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                       (uint32_t(uint8_t(d[2])) << 8) | uint8_t(d[3]);
  // Data is already cut to kSniffLen, so a box above 512 bytes is refused. Past this check, every
  // read below box stays inside d.
  if (box % 4 != 0 || d.size() < box) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has brands read at 8, 16 and 20. Three bytes are compared, so "mp41" and
  // "mp42" both match; a size of 0 or 8 runs no round and gives false.
  for (size_t i = 8; i + 3 <= box; i += 4) {
    if (i == 12) continue;  // the minor version, not a brand
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);

  static constexpr std::array<std::string_view, 17> kHtml = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (auto p : kHtml) {
    if (MatchHtml(data, p)) return "text/html; charset=utf-8";
  }
  if (MatchMasked(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) {
    return "text/xml; charset=utf-8";
  }
  if (HasPrefix(data, "%PDF-")) return "application/pdf";
  if (HasPrefix(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks must be tested before the binary scan: UTF-16 text usually holds zero bytes,
  // which would make it application/octet-stream.
  if (HasPrefix(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (HasPrefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (HasPrefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  using namespace std::string_view_literals;
  // The sv suffix keeps embedded zero bytes; built from a plain literal, a view would end at the
  // first one, and an empty pattern matches everything. Some literals are split because a hex
  // escape takes in every hex digit after it, such as the 'a' of "asm".
  static const Masked kMasked[] = {
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
      {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "audio/wave"},
      {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"},
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "LP"sv,
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\xFF\xFF"sv,
       "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
      {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
      {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"},
      {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
      {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "application/x-rar-compressed"},
      {"\x00"
       "asm"sv,
       "\xFF\xFF\xFF\xFF"sv, "application/wasm"},
  };
  for (const auto& m : kMasked) {
    if (MatchMasked(data, m.pattern, m.mask)) return m.type;
  }
  if (MatchMp4(data)) return "video/mp4";

  // Empty input matches no signature and skips this loop, so it comes out as text/plain.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tovo_mg::httpserver
