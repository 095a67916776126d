/*
 * Checks request signing from the single encoders up to the whole query. Known vectors pin the
 * digest itself, so the later tests may compute their expected signature with the same functions
 * and look only at how the parts are joined. The remaining tests cover order, replacement of the
 * caller's parameters, letter case and the escaping of the signature.
 */
#include "tovo/signing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovo_mg::tovo {
namespace {

// The examples of CloudStack's API documentation.
TEST(SignatureTest, MatchesTheManagerDocumentationVectors) {
  struct Case {
    const char* name;
    Params params;
    const char* secret;
    const char* signature;
    // The same signature after form encoding, as it stands in a URL.
    const char* in_url;
  };
  const std::vector<Case> cases = {
      {"deployVirtualMachine",
       {{"apiKey",
         "miVr6X7u6bN_sdahOBpjNejPgEsT35eXq-jB8CG20YI3yaxXcgpyuaIRmFI_"
         "EJTVwZ0nUkkJbPmY3y2bciKwFQ"},
        {"command", "deployVirtualMachine"},
        {"diskOfferingId", "1"},
        {"serviceOfferingId", "1"},
        {"templateId", "2"},
        {"zoneId", "4"}},
       "AdpTvsQMZwv9MNvfqDcQhWSL9pHQvq7z13CFP2SU1iToDkkM3d8iZciWEKsGREhMtV9y"
       "LVMxmbbJJgrXo8O5jg",
       "Lxx1DM40AjcXU/caiK8RAP0O1hU=",
       "Lxx1DM40AjcXU%2FcaiK8RAP0O1hU%3D"},
      {"listUsers",
       {{"apikey",
         "plgWJfZK4gyS3mOMTVmjUVg-X-jlWlnfaUJ9GAbBbf9EdM-kAYMmAiLqzzq1ElZLYq_"
         "u38zCm0bewzGUdP66mg"},
        {"command", "listUsers"},
        {"response", "json"}},
       "VDaACYb0LV9eNjTetIOElcVQkvJck_J_QljX_FcHRj87ZKiy0z0ty0ZsYBkoXkY9b7eq"
       "1EhwJaw7FF3akA3KBQ",
       "TTpdDq/7j/J58XCRHomKoQXEQds=",
       "TTpdDq%2F7j%2FJ58XCRHomKoQXEQds%3D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through QueryText and Signature directly, because SignCommand would add its own
    // parameters and change the signed text: the first vector has no "response", and the second
    // spells "apikey" in lower case.
    const std::string sig = Signature(QueryText(c.params), c.secret);
    EXPECT_EQ(sig, c.signature);
    EXPECT_EQ(sig.size(), 28u);
    EXPECT_EQ(FormEncode(sig), c.in_url);
  }
}

TEST(EncodeValueTest, EscapesAsTheManagerSigns) {
  struct Case {
    const char* name;
    std::string value;
    std::string encoded;
  };
  // Multi-byte characters are escaped byte by byte, so "\xC3\xBC" gives two escapes. The last row
  // passes its length of 3, as the NUL in the middle would otherwise end the text.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"unreserved marks stay", "Az09-_.~", "Az09-_.~"},
      {"asterisk stays", "a*b", "a*b"},
      {"space is %20, never +", "a b", "a%20b"},
      {"plus is escaped", "a+b", "a%2Bb"},
      {"separators are escaped", "a=b&c/d?e", "a%3Db%26c%2Fd%3Fe"},
      {"per cent is escaped", "100%", "100%25"},
      {"comma is escaped", "tmpl,nics", "tmpl%2Cnics"},
      {"two-byte UTF-8", "\xC3\xBC", "%C3%BC"},
      {"three-byte UTF-8", "\xE2\x82\xAC", "%E2%82%AC"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {"control and high bytes", std::string("\n\x00\xFF", 3), "%0A%00%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeValue(c.value), c.encoded);
  }
}

TEST(QueryTextTest, SortsNamesByByteAndNeverEscapesThem) {
  // Given out of order on purpose. By byte "B" is 0x42, "_" is 0x5F and "a" is 0x61, and "a" comes
  // before "a b" because a prefix sorts first. The space in that name stays raw, where in a value
  // it would become "%20".
  const Params params = {{"b", "1"}, {"B", "2"}, {"a", "3"}, {"_x", "4"}, {"a b", "5"}};
  // Upper case sorts before "_", which sorts before lower case.
  EXPECT_EQ(QueryText(params), "B=2&_x=4&a=3&a b=5&b=1");
}

TEST(SignCommandTest, ListZonesQueryInSendingOrder) {
  const SignedQuery q = SignCommand(
      "listZones", {{"showicon", "false"}, {"available", "true"}}, "AK", "SK");
  // The caller's parameters are interleaved with those added by SignCommand, since the map sorts
  // them together.
  EXPECT_EQ(q.query_text,
            "apiKey=AK&available=true&command=listZones&response=json&"
            "showicon=false");
  EXPECT_EQ(q.signature, Signature(q.query_text, "SK"));
  EXPECT_EQ(q.url_query, q.query_text + "&signature=" + FormEncode(q.signature));
}

// The three names that SignCommand sets lose the caller's values and appear once each, while
// fetchlatest passes through. Names are matched by exact case.
TEST(SignCommandTest, ItsOwnParametersReplaceTheCallers) {
  const SignedQuery q = SignCommand("listCapacity",
                                    {{"apiKey", "other"},
                                     {"command", "x"},
                                     {"response", "xml"},
                                     {"fetchlatest", "false"}},
                                    "AK", "SK");
  EXPECT_EQ(q.query_text,
            "apiKey=AK&command=listCapacity&fetchlatest=false&response=json");
}

TEST(SignCommandTest, SignsLowerCaseButSendsTheOwnCase) {
  const SignedQuery q =
      SignCommand("listZones", {{"name", "My Zone*"}}, "UpperKEY", "SK");
  // The URL keeps the key's capitals, the space as %20 and the asterisk.
  EXPECT_NE(q.url_query.find("apiKey=UpperKEY&"), std::string::npos);
  // The "&" right after the asterisk shows that nothing was added or escaped there.
  EXPECT_NE(q.url_query.find("name=My%20Zone*&"), std::string::npos);
  // The signature is over the lower-cased text, escapes included.
  std::string lower = q.query_text;
  // The text is plain ASCII here, so tolower folds the same letters as Signature does.
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(lower, "apikey=upperkey&command=listzones&name=my%20zone*&response=json");
  // Signature lowers its input itself, so lowering it beforehand changes nothing.
  EXPECT_EQ(Signature(q.query_text, "SK"), Signature(lower, "SK"));
  // Only the text is folded; the secret key keeps its case.
  EXPECT_NE(Signature(q.query_text, "SK"), Signature(q.query_text, "sk"));
}

// Whether a digest contains "+" or "/" depends on the key, so the loop varies the key until one
// signature has both. The keys are the same on every run, and so is the outcome.
TEST(SignCommandTest, SignatureIsFormEncodedLast) {
  // Tries keys until a signature holds "+", "/" and "=" to be escaped.
  for (int i = 0; i < 200; ++i) {
    const SignedQuery q =
        SignCommand("listZones", {}, "AK", "secret" + std::to_string(i));
    ASSERT_EQ(q.signature.size(), 28u);
    // 20 digest bytes leave 2 in the last group of 3, which Base64 fills up with one "=".
    ASSERT_EQ(q.signature.back(), '=');
    // FormEncode escapes "&", so the last one in the query is the separator before the signature.
    const std::string tail = q.url_query.substr(q.url_query.rfind('&') + 1);
    ASSERT_EQ(tail, "signature=" + FormEncode(q.signature));
    if (q.signature.find('+') != std::string::npos &&
        q.signature.find('/') != std::string::npos) {
      EXPECT_EQ(tail.find_first_of("+/="),
                tail.find('='));  // only "signature="
      EXPECT_NE(tail.find("%2B"), std::string::npos);
      EXPECT_NE(tail.find("%2F"), std::string::npos);
      // The padding character comes last in the signature, so its escape ends the URL.
      EXPECT_EQ(tail.substr(tail.size() - 3), "%3D");
      return;
    }
  }
  // Reached only if no key gave both characters; without it the test would pass without having
  // checked their escapes.
  FAIL() << "no signature with both + and / in 200 tries";
}

}  // namespace
}  // namespace tovo_mg::tovo
