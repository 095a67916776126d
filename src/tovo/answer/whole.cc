#include "tovo/answer/whole.h"

namespace tovo_mg::tovo::answer::internal {
namespace {

// The most of a body an unwrap error shows: the text goes to the log and,
// cut shorter still, to the scraper; a large answer would flood both.
constexpr size_t kMaxShownBody = size_t{4} << 10;

}  // namespace

// Judged by the first byte that is not blank, before the JSON reader sees the
// body, so that the text names that byte: quoted when printable, in hex
// otherwise, with its offset.
std::optional<Failure> StartFailure(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && IsJsonBlank(body[i])) ++i;
  if (i == body.size()) return Failure{"invalid JSON answer: empty answer"};
  const char c = body[i];
  if (c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') ||
      c == 't' || c == 'f' || c == 'n') {
    return std::nullopt;
  }
  std::string text = "invalid JSON answer: invalid character ";
  if (c >= 0x20 && c < 0x7F) {
    text += '\'';
    text += c;
    text += '\'';
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    text += "0x";
    text += kHex[u >> 4];
    text += kHex[u & 0xF];
  }
  text += " at offset " + std::to_string(i);
  return Failure{std::move(text)};
}

std::string UnwrapFailure(std::string_view body) {
  std::string text = "Unable to extract the raw value from:\n\n";
  if (body.size() > kMaxShownBody) {
    text += body.substr(0, kMaxShownBody);
    text += "...";
  } else {
    text += body;
  }
  text += "\n\n";
  return text;
}

}  // namespace tovo_mg::tovo::answer::internal
