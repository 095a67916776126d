#pragma once

// Signing of manager API requests: the query text, the string to sign and the
// signature. Pure functions over texts; no I/O, safe from any thread.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tovo_mg::tovo {

// A command's parameters, one text value per name. The map keeps the names in
// ascending byte order (upper case before lower case), the order in which the
// manager puts them when it checks a signature.
using Params = std::map<std::string, std::string, std::less<>>;

// Encodes one parameter value: letters, digits, "-", "_", ".", "~" and "*"
// stay; a space becomes "%20" (never "+", which the manager would sign as a
// different string); every other byte becomes "%" and two upper-case hex
// digits.
std::string EncodeValue(std::string_view value);

// "name=value" pairs in the map's order joined with "&"; names are never
// escaped, values are encoded with EncodeValue.
std::string QueryText(const Params& params);

// The Base64 (standard alphabet, "=" padding) of the HMAC-SHA1 of the query
// text in lower case, keyed with the secret key: 28 characters.
std::string Signature(std::string_view query_text, std::string_view secret_key);

// The form encoding used for the signature in the URL: letters, digits and
// "-", "_", ".", "~" stay, every other byte becomes "%XX" in upper case.
std::string FormEncode(std::string_view text);

// The query part of one signed command.
struct SignedQuery {
  std::string query_text;  // the parameters without the signature
  std::string signature;   // as computed, before form encoding
  // What goes after "?" in the URL: the query text in its own case, then
  // "&signature=" and the form-encoded signature.
  std::string url_query;
};

// Adds apiKey, command and response=json to `params` (replacing any value of
// those names the caller set) and signs the result.
SignedQuery SignCommand(std::string_view command, Params params,
                        std::string_view access_key, std::string_view secret_key);

}  // namespace tovo_mg::tovo
