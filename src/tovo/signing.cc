/*
 * Builds the signed query of a manager command. SignCommand completes the parameters, QueryText
 * renders them in the map's order, Signature computes a keyed digest over a lower-cased copy, and
 * FormEncode prepares that digest for the URL. The text that is signed and the text that is sent
 * come from the same string, so they cannot differ in order or escaping.
 */
#include "tovo/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace tovo_mg::tovo {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Takes an unsigned char so that both halves index kHex within 0 to 15: 0x2B gives "%2B".
void AppendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string EncodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Where char is signed, a byte such as 0xC3 would be negative and its shift would index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '*') {
      out += ch;
    } else if (c == ' ') {
      out += "%20";
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

// Unlike EncodeValue this escapes "*" too. Of the Base64 marks, "+", "/" and "=" become "%2B",
// "%2F" and "%3D".
std::string FormEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

std::string QueryText(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += EncodeValue(value);
  }
  return out;
}

std::string Signature(std::string_view query_text, std::string_view secret_key) {
  std::string to_sign(query_text);
  // Lowers the escapes too, so "%2B" is signed as "%2b"; the caller's text keeps its case.
  for (char& c : to_sign) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  // An empty key still needs a valid pointer.
  static const char kEmpty[1] = {0};
  const char* key = secret_key.empty() ? kEmpty : secret_key.data();
  HMAC(EVP_sha1(), key, static_cast<int>(secret_key.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(),
       digest.data(), &digest_len);
  // 4 output characters per 3 input bytes, plus the terminating NUL.
  std::array<unsigned char, (EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1> b64{};
  // SHA-1 gives 20 bytes, hence 7 groups of 4 characters, 28 in all with one "=" at the end. The
  // returned length leaves out the NUL.
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(n));
}

SignedQuery SignCommand(std::string_view command, Params params,
                        std::string_view access_key, std::string_view secret_key) {
  // The parameters were taken by value, so the caller's map stays as it was.
  params.insert_or_assign("apiKey", std::string(access_key));
  params.insert_or_assign("command", std::string(command));
  params.insert_or_assign("response", "json");
  SignedQuery q;
  q.query_text = QueryText(params);
  q.signature = Signature(q.query_text, secret_key);
  // The signature is added after signing, as it is no part of the signed text.
  q.url_query = q.query_text + "&signature=" + FormEncode(q.signature);
  return q;
}

}  // namespace tovo_mg::tovo
