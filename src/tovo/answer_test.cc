/*
 * Checks that an answer gives the same entries, page facts and error text however it is read:
 * whole, in windows of a few bytes, or fed in pieces. Tables of bodies with expected outcomes go
 * through FoldZones and Check once for each window size; generated machine lists go through
 * ReadMachines and are held against the shared WholeReader by ExpectSame. A reader's window is set
 * before it reads. Fed answers use the same sink for Feed and the closing Read, because entries
 * handed over early are not given again. The last tests pin the buffer's padding, erasing and
 * epochs, on which feeding rests.
 */
#include "tovo/answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tovo/testing/peers.h"

namespace tovo_mg::tovo {
namespace {

using Pair = std::pair<std::string, std::string>;

// The result starts as an error, so that a Folded that was not filled in cannot pass for an answer
// that was read and had no zones.
struct Folded {
  common::Result<PageInfo> result = common::Error("not run");
  std::vector<Pair> zones;  // (id, name) in the order handed over
};

// Puts the body in a fresh buffer and reads it in one call, without Feed. `folded` holds the
// fingerprints of pages already read; with null no page counts as repeated.
Folded FoldZones(AnswerReader& reader, int status, std::string_view body,
                 const PageFingerprints* folded = nullptr) {
  AnswerBuffer buf = tovo::testing::BufferOf(body);
  Folded out;
  out.result = reader.Read<ZoneEntry>(
      status, buf,
      [&out](const ZoneEntry& e) {
        // The entry's texts are views into the window or into space used again for later entries,
        // so they are copied here, while the call lasts. Keeping the views would leave them
        // pointing at bytes that are put back or overwritten.
        out.zones.emplace_back(std::string(e.id), std::string(e.name));
      },
      folded);
  return out;
}

// The unwrapping and decoding of an answer, as listZones answers. `error`
// empty: success with `zones`; otherwise the error text starts with it (or
// equals it when `exact`).
struct Case {
  const char* name;
  int status;
  std::string body;
  std::vector<Pair> zones;
  // An empty text means success, so a case that has to fail must give at least the start of its
  // error.
  std::string error;
  bool exact = false;
};

// The ASSERTs leave this function alone and not the calling loop, so after a failing case the
// later ones still run with the same reader. The trace carries the case's name into the failure
// message.
void Check(AnswerReader& reader, const Case& c) {
  SCOPED_TRACE(c.name);
  const Folded f = FoldZones(reader, c.status, c.body);
  if (c.error.empty()) {
    ASSERT_TRUE(f.result.ok()) << f.result.error().text();
    EXPECT_EQ(f.zones, c.zones);
    // The count in the page facts is checked apart from the zones received, since an entry can be
    // counted and yet not handed over, as in a repeated page.
    EXPECT_EQ(f.result->entries, c.zones.size());
  } else {
    ASSERT_FALSE(f.result.ok());
    if (c.exact) {
      EXPECT_EQ(f.result.error().text(), c.error);
    } else {
      // An error shorter than the expected start also fails here: substr then gives the whole
      // text, which differs from the longer one.
      EXPECT_EQ(f.result.error().text().substr(0, c.error.size()), c.error)
          << f.result.error().text();
    }
  }
}

// An array and not a pointer, because tests take its length with sizeof. That counts the closing
// zero byte too: the text is 92 bytes and sizeof gives 93.
const char kTwoZones[] =
    R"({"listzonesresponse":{"count":2,"zone":[{"id":"z1","name":"one"},)"
    R"({"id":"z2","name":"two"}]}})";

// The cases fix how the one member around the list is found. Beside a top-level "count", before or
// after it, the other member must be an array and its first element is the answer; without "count"
// an array is refused. So {"r":[{"zone":5}],"count":1} fails on "zone", while the same body
// without the count fails on the array. The 4 KiB case has a body of 5002 bytes: the error quotes
// "{" and 4095 blanks, 4096 bytes in all, and then "...".
std::vector<Case> UnwrapCases() {
  return {
      {"plain answer", 200, kTwoZones, {{"z1", "one"}, {"z2", "two"}}, ""},
      {"the member's name is not looked at",
       200,
       R"({"whatever":{"zone":[{"id":"a","name":"b"}]}})",
       {{"a", "b"}},
       ""},
      {"manager spacing",
       200,
       "{ \"listzonesresponse\" : { \"count\":1 ,\"zone\" : [  "
       "{\"id\":\"a\",\"name\":\"b\"} ] } }\n",
       {{"a", "b"}},
       ""},
      {"empty object inside gives an empty list",
       200,
       R"({"listzonesresponse":{}})",
       {},
       ""},
      {"null inside gives an empty list", 200, R"({"listzonesresponse":null})", {}, ""},
      {"empty object is the unwrap error",
       200,
       "{}",
       {},
       "Unable to extract the raw value from:\n\n{}\n\n",
       true},
      {"unwrap error quotes the body",
       200,
       "{ }\n",
       {},
       "Unable to extract the raw value from:\n\n{ }\n\n\n",
       true},
      {"null body has no member",
       200,
       "null",
       {},
       "Unable to extract the raw value from:\n\nnull\n\n",
       true},
      {"unwrap error shows the body up to 4 KiB",
       200,
       "{" + std::string(5000, ' ') + "}",
       {},
       "Unable to extract the raw value from:\n\n{" + std::string(4095, ' ') + "...\n\n",
       true},
      {"count and one array: its first element",
       200,
       R"({"count":1,"listzonesresponse":[{"count":1,"zone":[{"id":"a","name":"b"}]},{"zone":[{"id":"x"}]}]})",
       {{"a", "b"}},
       ""},
      {"count after the array",
       200,
       R"({"r":[{"zone":[{"id":"a","name":"b"}]}],"count":1})",
       {{"a", "b"}},
       ""},
      {"escaped count key counts",
       200,
       R"({"c\u006funt":1,"r":[{"zone":[{"id":"a","name":"b"}]}]})",
       {{"a", "b"}},
       ""},
      {"count and an empty array",
       200,
       R"({"count":0,"r":[]})",
       {},
       "cannot unwrap the answer: member \"r\" beside \"count\" is an empty "
       "array",
       true},
      {"count and an object",
       200,
       R"({"count":1,"r":{"zone":[]}})",
       {},
       "cannot unwrap the answer: member \"r\" beside \"count\" is an object, "
       "not an array",
       true},
      {"count alone",
       200,
       R"({"count":3})",
       {},
       "Unable to extract the raw value from:\n\n{\"count\":3}\n\n",
       true},
      {"array without count",
       200,
       R"({"r":[{"zone":[]}]})",
       {},
       "cannot decode the answer: the unwrapped answer is an array",
       false},
      {"failure in the first element beside a later count",
       200,
       R"({"r":[{"zone":5}],"count":1})",
       {},
       "cannot decode the answer: \"zone\": expected an array, found a number",
       true},
      {"failure in the first element without count",
       200,
       R"({"r":[{"zone":5}]})",
       {},
       "cannot decode the answer: the unwrapped answer is an array",
       false},
      {"string inside",
       200,
       R"({"r":"x"})",
       {},
       "cannot decode the answer: the unwrapped answer: expected an object, "
       "found a string",
       true},
      {"top-level array",
       200,
       "[1,2]",
       {},
       "invalid JSON answer: the answer is not an object",
       true},
      {"top-level string",
       200,
       "\"x\"",
       {},
       "invalid JSON answer: the answer is not an object",
       true},
      {"empty body", 200, "", {}, "invalid JSON answer: empty answer", true},
      {"blank body", 200, " \n", {}, "invalid JSON answer: empty answer", true},
      {"html with 200",
       200,
       "<html>ok</html>",
       {},
       "invalid JSON answer: invalid character '<' at offset 0",
       true},
  };
}

// A status other than 200 makes the answer a failure even when it holds a good list: the 201 case
// has no error members, so its code and sub-code read as 0 and its text as empty. Syntax and
// unwrapping are judged before the error record, which is why "{}" with status 500 gives the
// unwrap error and HTML with 502 a syntax error.
std::vector<Case> StatusCases() {
  return {
      {"error record",
       431,
       R"({"listzonesresponse":{"uuidList":[],"errorcode":431,"cserrorcode":9999,"errortext":"Unable to execute API command listzones due to invalid value. Invalid parameter page value=x"}})",
       {},
       "CloudStack API error 431 (CSExceptionErrorCode: 9999): Unable to "
       "execute API command listzones due to invalid value. Invalid parameter "
       "page value=x",
       true},
      {"bad signature",
       401,
       R"({"listzonesresponse":{"uuidList":[],"errorcode":401,"errortext":"unable to verify user credentials and/or request signature"}})",
       {},
       "CloudStack API error 401 (CSExceptionErrorCode: 0): unable to verify "
       "user credentials and/or request signature",
       true},
      {"201 with a list is a failure",
       201,
       kTwoZones,
       {},
       "CloudStack API error 0 (CSExceptionErrorCode: 0): ",
       true},
      {"204 without body", 204, "", {}, "invalid JSON answer: empty answer", true},
      {"error text escapes",
       530,
       R"({"r":{"errorcode":530,"cserrorcode":4250,"errortext":"line\none \"q\" \u00e9"}})",
       {},
       "CloudStack API error 530 (CSExceptionErrorCode: 4250): line\none "
       "\"q\" \xC3\xA9",
       true},
      {"members in any order",
       500,
       R"({"r":{"errortext":"t","cserrorcode":2,"errorcode":1}})",
       {},
       "CloudStack API error 1 (CSExceptionErrorCode: 2): t",
       true},
      {"502 with html is a syntax error",
       502,
       "<html><head><title>502 Bad Gateway</title></head></html>",
       {},
       "invalid JSON answer: invalid character '<' at offset 0",
       true},
      {"unwrap comes first",
       500,
       "{}",
       {},
       "Unable to extract the raw value from:\n\n{}\n\n",
       true},
      {"error record of the wrong shape",
       500,
       R"({"r":{"errorcode":"x"}})",
       {},
       "cannot decode the answer: \"errorcode\": expected an integer, found a "
       "string",
       true},
      {"error answer that is an array",
       500,
       R"({"r":[1]})",
       {},
       "cannot decode the answer: the unwrapped answer is an array",
       false},
  };
}

std::vector<Case> DecodeCases() {
  return {
      {"missing members read as empty",
       200,
       R"({"r":{"zone":[{"name":"n"},{"id":"i"},{}]}})",
       {{"", "n"}, {"i", ""}, {"", ""}},
       ""},
      {"null members and null entries read as empty",
       200,
       R"({"r":{"count":null,"zone":[{"id":null,"name":"n"},null]}})",
       {{"", "n"}, {"", ""}},
       ""},
      {"other members of any type are skipped",
       200,
       R"({"r":{"extra":[{"id":1}],"zone":[{"tags":[{"id":5}],"id":"a","x":{"name":1},"name":"b","n":1.5e300}]}})",
       {{"a", "b"}},
       ""},
      {"escaped keys and texts",
       200,
       R"({"r":{"co\u0075nt":1,"z\u006fne":[{"\u0069d":"a\u00e9\ud83d\ude00","n\u0061me":"x\"y\\z\/"}]}})",
       {{"a\xC3\xA9\xF0\x9F\x98\x80", "x\"y\\z/"}},
       ""},
      {"a lone surrogate becomes U+FFFD",
       200,
       R"({"r":{"zone":[{"id":"\ud800x","name":"\udc00\ud800\u0041"}]}})",
       {{"\xEF\xBF\xBDx",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "A"}},
       ""},
      // Once every member read is in, the rest of an entry is skipped
      // unlooked-at (for speed); the first entry is read whole.
      {"a member given twice",
       200,
       R"({"r":{"zone":[{"id":"a","name":"n","id":"x"},{"id":"b","name":"m","id":"c"}]}})",
       {{"x", "n"}, {"b", "m"}},
       ""},
      {"the first list member of a name is read",
       200,
       R"({"r":{"zone":[{"id":"a"}],"zone":[{"id":"b"}]}})",
       {{"a", ""}},
       ""},
      {"wrong type of a read member",
       200,
       R"({"r":{"count":2,"zone":[{"id":"a","name":"b"},{"id":5,"name":"x"}]}})",
       {},
       "cannot decode the answer: \"zone\"[1].\"id\": expected a string, "
       "found a number",
       true},
      {"wrong type in the last entry",
       200,
       R"({"r":{"zone":[{"id":"a"},{"id":"b"},{"id":"c","name":true}]}})",
       {},
       "cannot decode the answer: \"zone\"[2].\"name\": expected a string, "
       "found a boolean",
       true},
      {"list that is no array",
       200,
       R"({"r":{"zone":{"id":"a"}}})",
       {},
       "cannot decode the answer: \"zone\": expected an array, found an "
       "object",
       true},
      {"entry that is no object",
       200,
       R"({"r":{"zone":[1]}})",
       {},
       "cannot decode the answer: \"zone\"[0]: expected an object, found a "
       "number",
       true},
      {"count that is a string",
       200,
       R"({"r":{"count":"2","zone":[]}})",
       {},
       "cannot decode the answer: \"count\": expected an integer, found a "
       "string",
       true},
      {"count that is a fraction",
       200,
       R"({"r":{"count":2.5,"zone":[]}})",
       {},
       "cannot decode the answer: \"count\": 2.5 is not a 64-bit integer",
       true},
      {"bad escape",
       200,
       R"({"r":{"zone":[{"id":"a\x"}]}})",
       {},
       "invalid JSON answer: bad escape in string at \"zone\"[0].\"id\"",
       true},
      {"unescaped control character",
       200,
       "{\"r\":{\"zone\":[{\"id\":\"a\x01\"}]}}",
       {},
       "invalid JSON answer: ",
       false},
      {"missing comma between members",
       200,
       R"({"r":{"zone":[{"id":"a" "name":"b"}]}})",
       {},
       "invalid JSON answer: ",
       false},
  };
}

// Every answer is read both ways: whole, and in windows of a few bytes, so
// that each window holds one entry or a few (see AnswerReader). 0 stands for
// the whole reading.
class AnswerTest : public ::testing::TestWithParam<size_t> {
 protected:
  // A reader for this run's way of reading.
  static std::unique_ptr<AnswerReader> NewReader() {
    auto reader = std::make_unique<AnswerReader>();
    // The window is set before the reader's first answer, so every answer of the test is read the
    // same way.
    tovo::testing::AnswerReaderPeer::SetWindow(*reader,
                                               GetParam() == 0 ? kWhole : GetParam());
    return reader;
  }
  // Large enough that no answer reaches the size from which windows are used, yet small enough for
  // the sums made with it: the stream multiplies the window by 2 for its starting size and by 4
  // for compaction, and four times SIZE_MAX / 4 still fits in size_t.
  static constexpr size_t kWhole = SIZE_MAX / 4;
};

// Each TEST_P below runs six times, once whole and once for each of the five window sizes. A new
// size needs nothing else, as the names are made from the number.
INSTANTIATE_TEST_SUITE_P(Windows, AnswerTest, ::testing::Values(0, 1, 2, 3, 5, 16),
                         [](const ::testing::TestParamInfo<size_t>& param_info) {
                           // GoogleTest wants unique names of letters, digits and underscores, so
                           // 0 gets a word of its own and the others come out as "Window1" to
                           // "Window16".
                           return param_info.param == 0
                                      ? std::string("Whole")
                                      : "Window" + std::to_string(param_info.param);
                         });

TEST_P(AnswerTest, Unwrap) {
  auto reader = NewReader();
  // One reader takes all the cases in turn, so a failed answer that left something behind in the
  // reader would show up in the case after it.
  for (const Case& c : UnwrapCases()) Check(*reader, c);
}

TEST_P(AnswerTest, OnlyTwoHundredIsSuccess) {
  auto reader = NewReader();
  for (const Case& c : StatusCases()) Check(*reader, c);
}

TEST_P(AnswerTest, Decode) {
  auto reader = NewReader();
  for (const Case& c : DecodeCases()) Check(*reader, c);
}

// Every proper prefix of a good answer has to fail, from the empty body to the one that lacks just
// the last "}". Reading in windows must not hide this: entries may be handed over from a cut
// answer, but its result is still an error.
TEST_P(AnswerTest, EveryCutOfAnAnswerFails) {
  // Past the members read too: the cut may fall in the last "}" alone.
  const std::string body =
      R"({"listzonesresponse":{"count":2,"zone":[{"id":"z1","name":"one","tags":[{"k":"v"}]},)"
      R"({"id":"z2","name":"two","nics":[{"ip":"10.0.0.1"},{}]}],"extra":{"a":[1,{"b":null}]}}})";
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  // The full body must read well first; otherwise the failures in the loop could come from
  // something other than the cut.
  ASSERT_TRUE(FoldZones(reader, 200, body).result.ok());
  for (size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    const Folded f = FoldZones(reader, 200, body.substr(0, n));
    EXPECT_FALSE(f.result.ok()) << body.substr(0, n);
  }
}

// What follows the outer "}" is checked even though the list was read long before it. Blanks, tabs
// and line ends pass; a further document, bracket, word or digit fails the answer.
TEST_P(AnswerTest, NothingMayFollowTheAnswer) {
  struct Tail {
    const char* name;
    std::string tail;
    bool ok;
  };
  const std::vector<Tail> tails = {
      {"blanks", " \r\n\t ", true},
      {"second document", R"({"listzonesresponse":{}})", false},
      {"second document after blank", " {}", false},
      {"closing brace", "}", false},
      {"closing bracket", "]", false},
      {"word", " x", false},
      {"number", "1", false},
  };
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.name);
    const Folded f = FoldZones(reader, 200, kTwoZones + t.tail);
    EXPECT_EQ(f.result.ok(), t.ok) << (f.result.ok() ? "" : f.result.error().text());
  }
}

// Invalid bytes do not fail an answer. The broken sequence in "other", a member no zone takes,
// still has to be repaired, since the parser checks the encoding of the document and not just of
// the members that are read.
TEST_P(AnswerTest, InvalidBytesBecomeReplacementCharacters) {
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  // The literal is split before "b" because a C++ hex escape takes all the hex digits after it:
  // "\xFFb" would be read as one number too large for a char.
  const std::string body =
      "{\"r\":{\"zone\":[{\"id\":\"a\xFF"
      "b\",\"name\":\"\xC3\x28\","
      "\"other\":\"\xE2\x82\"},{\"id\":\"ok\",\"name\":\"\xC3\xA9\"}]}}";
  const Folded f = FoldZones(reader, 200, body);
  ASSERT_TRUE(f.result.ok()) << f.result.error().text();
  // 0xFF becomes one U+FFFD. In "\xC3\x28" just the first byte is replaced: 0x28 is "(" and stays
  // as a character of its own.
  const std::vector<Pair> want = {{"a\xEF\xBF\xBD"
                                   "b",
                                   "\xEF\xBF\xBD("},
                                  {"ok", "\xC3\xA9"}};
  EXPECT_EQ(f.zones, want);
}

TEST_P(AnswerTest, RepairedBodyStillFailsWhenCut) {
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  // The body opens four brackets and closes three, and it holds an invalid byte as well. Repairing
  // the byte leads to a second reading, which must still find the missing "}".
  const Folded f = FoldZones(reader, 200, "{\"r\":{\"zone\":[{\"id\":\"a\xFF\"}]}");
  EXPECT_FALSE(f.result.ok());
}

// The fingerprint is taken from the first entry alone. The outer name, the count and the later
// entries differ in the second answer without changing it, while one letter in the first name
// ("one" to "onf") does.
TEST_P(AnswerTest, CountEntriesAndFirstEntry) {
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  const Folded a = FoldZones(reader, 200, kTwoZones);
  ASSERT_TRUE(a.result.ok());
  // Windows of half an answer or less read it in windows.
  EXPECT_EQ(tovo::testing::AnswerReaderPeer::Windows(reader) > 0,
            GetParam() != 0 && sizeof kTwoZones - 1 >= 2 * GetParam());
  EXPECT_EQ(a.result->count, 2);
  EXPECT_EQ(a.result->entries, 2u);
  EXPECT_NE(a.result->first_entry, 0u);
  EXPECT_FALSE(a.result->repeated);

  // The same first entry in another answer gives the same fingerprint; any
  // other first entry gives another.
  const Folded same = FoldZones(
      reader, 200, R"({"r":{"count":9,"zone":[{"id":"z1","name":"one"},{"id":"q"}]}})");
  const Folded other =
      FoldZones(reader, 200, R"({"r":{"count":9,"zone":[{"id":"z1","name":"onf"}]}})");
  ASSERT_TRUE(same.result.ok());
  ASSERT_TRUE(other.result.ok());
  EXPECT_EQ(same.result->first_entry, a.result->first_entry);
  EXPECT_NE(other.result->first_entry, a.result->first_entry);

  // The count is passed on as the answer states it, even when no list comes with it. A fingerprint
  // of 0 goes with an answer without entries, which is why the answers with entries are checked
  // for a value other than 0.
  const Folded empty = FoldZones(reader, 200, R"({"r":{"count":5}})");
  ASSERT_TRUE(empty.result.ok());
  EXPECT_EQ(empty.result->count, 5);
  EXPECT_EQ(empty.result->entries, 0u);
  EXPECT_EQ(empty.result->first_entry, 0u);
}

// A page whose first entry was seen before is read to its end and checked, but its entries do not
// reach the sink. The fingerprint from the first reading serves as the set of earlier pages for
// the second.
TEST_P(AnswerTest, RepeatedPageIsReadButNotHandedOver) {
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  const Folded first = FoldZones(reader, 200, kTwoZones);
  ASSERT_TRUE(first.result.ok());
  const PageFingerprints folded = {first.result->first_entry};
  const Folded again = FoldZones(reader, 200, kTwoZones, &folded);
  ASSERT_TRUE(again.result.ok());
  EXPECT_TRUE(again.result->repeated);
  EXPECT_TRUE(again.zones.empty());
  // A repeated page must still be a whole answer.
  const std::string cut(kTwoZones, sizeof kTwoZones - 2);
  EXPECT_FALSE(FoldZones(reader, 200, cut, &folded).result.ok());
}

TEST_P(AnswerTest, VirtualMachines) {
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  AnswerBuffer buf = tovo::testing::BufferOf(
      R"({"listvirtualmachinesresponse":{"count":3,"virtualmachine":[)"
      R"({"id":"v1","zoneid":"z1","state":"Running","nic":[{"zoneid":"no"}]},)"
      R"({"id":"v2","zoneid":"z2","st\u0061te":"Stopped"},{"id":"v3"}]}})");
  std::vector<Pair> got;
  const auto r =
      reader.Read<VirtualMachineEntry>(200, buf, [&got](const VirtualMachineEntry& e) {
        got.emplace_back(std::string(e.zoneid), std::string(e.state));
      });
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::vector<Pair> want = {{"z1", "Running"}, {"z2", "Stopped"}, {"", ""}};
  EXPECT_EQ(got, want);
}

// Numbers are taken as 64-bit integers in plain notation or the answer fails; nothing is rounded
// or cut to fit. 9223372036854775807 is the largest that fits and 9223372036854775808 is refused.
// A fraction, an exponent or a leading zero is refused too, while "-0" reads as 0.
TEST_P(AnswerTest, Capacities) {
  struct Row {
    const char* name;
    std::string entry;
    bool ok;
    int64_t type, used, total;
    std::string zone, percent;
  };
  const std::vector<Row> rows = {
      {"all members",
       R"({"type":90,"zoneid":"z","capacityused":3,"capacitytotal":4,"percentused":"75"})",
       true, 90, 3, 4, "z", "75"},
      {"missing type reads as 0", R"({"zoneid":"z","capacityused":1})", true, 0, 1, 0,
       "z", ""},
      {"64-bit values",
       R"({"capacityused":9223372036854775807,"capacitytotal":-9223372036854775808})",
       true, 0, INT64_MAX, INT64_MIN, "", ""},
      {"used beyond 64 bits", R"({"capacityused":9223372036854775808})", false, 0, 0, 0,
       "", ""},
      {"18 and 19 digits",
       R"({"capacityused":999999999999999999,"capacitytotal":-1000000000000000000})",
       true, 0, 999999999999999999, -1000000000000000000, "", ""},
      {"zero, minus zero and blanks",
       "{\"type\":0 ,\"capacityused\":-0\n,\"capacitytotal\":7\t}", true, 0, 0, 7, "",
       ""},
      {"leading zero", R"({"capacityused":07})", false, 0, 0, 0, "", ""},
      {"minus alone", R"({"capacityused":-})", false, 0, 0, 0, "", ""},
      {"exponent", R"({"capacityused":1e3})", false, 0, 0, 0, "", ""},
      {"digits then a letter", R"({"capacityused":12x})", false, 0, 0, 0, "", ""},
      {"used as a fraction", R"({"capacityused":1.5})", false, 0, 0, 0, "", ""},
      {"used as a text", R"({"capacityused":"3"})", false, 0, 0, 0, "", ""},
      {"type as a text", R"({"type":"1"})", false, 0, 0, 0, "", ""},
      {"percent as a number", R"({"percentused":75})", false, 0, 0, 0, "", ""},
  };
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AnswerBuffer buf = tovo::testing::BufferOf(
        R"({"listcapacityresponse":{"count":1,"capacity":[)" + row.entry + "]}}");
    int calls = 0;
    CapacityEntry got;
    // Copying the entry copies its text views and not their bytes, so after the call just the
    // numbers in `got` may be used. The two texts are kept as strings of their own, taken inside
    // the callback.
    std::string zone, percent;
    const auto r = reader.Read<CapacityEntry>(200, buf, [&](const CapacityEntry& e) {
      ++calls;
      got = e;
      zone = e.zoneid;
      percent = e.percentused;
    });
    ASSERT_EQ(r.ok(), row.ok) << (r.ok() ? "" : r.error().text());
    if (!row.ok) {
      // The entry with the fault is the list's only one, so the sink must not have been called at
      // all.
      EXPECT_EQ(calls, 0);
      continue;
    }
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(got.type, row.type);
    EXPECT_EQ(got.capacityused, row.used);
    EXPECT_EQ(got.capacitytotal, row.total);
    EXPECT_EQ(zone, row.zone);
    EXPECT_EQ(percent, row.percent);
  }
}

// Members that the entry type does not take, such as "capacityiops" with its null, are passed
// over. The second pool has no "id" and still gives its four texts.
TEST_P(AnswerTest, StoragePools) {
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  AnswerBuffer buf = tovo::testing::BufferOf(
      R"({"liststoragepoolsresponse":{"count":2,"storagepool":[)"
      R"({"id":"p1","zoneid":"z1","state":"Up","type":"RBD","path":"rbd/pool","capacityiops":null},)"
      R"({"zoneid":"z2","state":"Maintenance","type":"NetworkFilesystem","path":"/export"}]}})");
  std::vector<std::vector<std::string>> got;
  const auto r =
      reader.Read<StoragePoolEntry>(200, buf, [&got](const StoragePoolEntry& e) {
        got.push_back({std::string(e.zoneid), std::string(e.state), std::string(e.type),
                       std::string(e.path)});
      });
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::vector<std::vector<std::string>> want = {
      {"z1", "Up", "RBD", "rbd/pool"},
      {"z2", "Maintenance", "NetworkFilesystem", "/export"}};
  EXPECT_EQ(got, want);
}

TEST_P(AnswerTest, OneReaderServesAnswersOfAnySize) {
  // The parser keeps its buffers from a large answer for the small ones.
  auto owner = NewReader();
  AnswerReader& reader = *owner;
  std::string big = R"({"r":{"count":20000,"zone":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i) big += ',';
    big += R"({"id":"z)" + std::to_string(i) + R"(","name":"n"})";
  }
  big += "]}}";
  // Two rounds bring both changes of size: small after large, then large again after small. The
  // small answer must not pick up entries or bytes that the large one left in the reader's
  // buffers.
  for (int round = 0; round < 2; ++round) {
    const Folded large = FoldZones(reader, 200, big);
    ASSERT_TRUE(large.result.ok());
    ASSERT_EQ(large.zones.size(), 20000u);
    EXPECT_EQ(large.zones.back().first, "z19999");
    const Folded small = FoldZones(reader, 200, kTwoZones);
    ASSERT_TRUE(small.result.ok());
    EXPECT_EQ(small.zones.size(), 2u);
  }
}

// A listVirtualMachines answer of `n` machines shaped to trip a reader that
// cuts its list in windows: NIC lists of two objects ("},{" inside an entry),
// texts holding "},{" and "]", escaped texts, blanks around separators, the
// state after the NICs in some entries, and every 97th machine far longer
// than the rest. `bad` (if not negative) gets a state of the wrong type.
std::string MachinesAnswer(int n, int bad = -1) {
  // The two blanks after "[" put the first entry a little behind the bracket, so the search for
  // the list has to step over them.
  std::string a = "{ \"listvirtualmachinesresponse\" : { \"count\":" + std::to_string(n) +
                  " ,\"virtualmachine\" : [  ";
  // The longest run of blanks here is a line end and two spaces, three characters, which stays
  // below kSeparatorBlanks (4).
  static const char* const kSeparators[] = {",", ", ", ",\n  ", " ,"};
  for (int i = 0; i < n; ++i) {
    if (i > 0) a += kSeparators[i % 4];
    const std::string id = std::to_string(i);
    const std::string zone = "\"z" + std::to_string(i % 7) + "\"";
    // Of three machines in a row the last has an escape in its state. Such a text is decoded into
    // space that the next entry uses again, so it takes the stash's copying path, while plain
    // texts stay as offsets into the window. The faulty machine gets the bare number 1 in place of
    // a text.
    const std::string state =
        i == bad ? "1"
                 : (i % 3 == 0 ? "\"Running\""
                               : (i % 3 == 1 ? "\"Stopped\"" : "\"St\\u0061rting\""));
    a += "{\"id\":\"v" + id + "\",\"name\":\"vm \\\"" + id + "\\\"\"";
    // Even machines give zone and state before the NIC list, odd ones after it. A window cut
    // wrongly at the "},{" of the NICs therefore ends an even machine when both are already read
    // and an odd one before either is; neither may be handed over on the strength of that cut.
    if (i % 2 == 0) {
      a += ",\"zoneid\":" + zone + ",\"state\":" + state +
           ",\"nic\":[{\"id\":\"a\"},{\"id\":\"b\",\"x\":[{},{}]}]";
    } else {
      a += ",\"nic\":[{\"id\":\"a\"}, {\"id\":\"b\"}],\"zoneid\":" + zone +
           ",\"state\":" + state;
    }
    a += ",\"note\":\"x},{y]\",\"tags\":[]";
    // Machine 0 is among the long ones, so with a small window the very first entry does not fit
    // and the window has to be doubled, several times over, before anything is taken.
    if (i % 97 == 0) a += ",\"long\":\"" + std::string(3000, 'l') + "\"";
    a += "}";
  }
  return a + " ] } }";
}

struct Machines {
  common::Result<PageInfo> result = common::Error("not run");
  std::vector<Pair> got;  // (zone, state)
};

// Reads `answer` with `reader`; with `piece` > 0 the body arrives `piece`
// bytes at a time and is fed after each, as the transport does.
Machines ReadMachines(AnswerReader& reader, const std::string& answer, size_t piece = 0,
                      std::string* after = nullptr) {
  // With piece 0 the body is appended at once and Feed is not called; otherwise each piece is fed
  // as soon as it is appended. Read closes both ways, and `after`, where given, receives what is
  // left in the buffer.
  Machines out;
  const EntrySink<VirtualMachineEntry> sink = [&out](const VirtualMachineEntry& e) {
    out.got.emplace_back(std::string(e.zoneid), std::string(e.state));
  };
  AnswerBuffer buf;
  if (piece == 0) {
    EXPECT_TRUE(buf.Append(answer));
  } else {
    for (size_t at = 0; at < answer.size(); at += piece) {
      EXPECT_TRUE(buf.Append(std::string_view(answer).substr(at, piece)));
      // Feeding stops at the first failure, as a transfer would. Read is still called afterwards
      // and has to report the same failure.
      if (!reader.Feed<VirtualMachineEntry>(200, buf, sink).ok()) break;
    }
  }
  // The sink is the one Feed used: the machines from the windows are already in out.got, and Read
  // adds just those that were not handed over yet.
  out.result = reader.Read<VirtualMachineEntry>(200, buf, sink);
  if (after != nullptr) after->assign(buf.view());
  return out;
}

void ExpectSame(const Machines& got, const Machines& want) {
  ASSERT_EQ(got.result.ok(), want.result.ok())
      << (got.result.ok() ? want.result.error().text() : got.result.error().text());
  // For failed answers the error text alone is compared. A windowed reading has already given out
  // the entries of earlier windows when it meets a late fault, so the machines received may differ
  // between the two ways.
  if (!want.result.ok()) {
    EXPECT_EQ(got.result.error().text(), want.result.error().text());
    return;
  }
  EXPECT_EQ(got.got, want.got);
  EXPECT_EQ(got.result->count, want.result->count);
  EXPECT_EQ(got.result->entries, want.result->entries);
  EXPECT_EQ(got.result->first_entry, want.result->first_entry);
  EXPECT_EQ(got.result->repeated, want.result->repeated);
}

// The reader the others are measured against, made at the first call and shared by the tests. It
// is left undeleted on purpose of its lifetime: no test can use it after its destruction. Its
// window is too large for any answer to reach.
AnswerReader& WholeReader() {
  static AnswerReader* reader = [] {
    auto* r = new AnswerReader();
    tovo::testing::AnswerReaderPeer::SetWindow(*r, SIZE_MAX / 4);
    return r;
  }();
  return *reader;
}

// A reader and the machines it hands over, for answers fed by hand.
struct AnswerFeedTest : public ::testing::Test {
  void SetWindow(size_t bytes) {
    tovo::testing::AnswerReaderPeer::SetWindow(reader, bytes);
  }
  AnswerReader reader;
  Machines got;
  // The sink refers to the fixture's `got` through `this`. A test may assign a new Machines to it
  // between answers, and the sink then fills the new value.
  const EntrySink<VirtualMachineEntry> sink = [this](const VirtualMachineEntry& e) {
    got.got.emplace_back(std::string(e.zoneid), std::string(e.state));
  };
};

TEST(AnswerWindowsTest, WindowsGiveWhatTheWholeReadingGives) {
  const std::string answer = MachinesAnswer(2000);
  const Machines want = ReadMachines(WholeReader(), answer);
  ASSERT_TRUE(want.result.ok()) << want.result.error().text();
  ASSERT_EQ(want.got.size(), 2000u);
  EXPECT_EQ(want.got[2], Pair("z2", "Starting"));
  for (const size_t window : {size_t{1}, size_t{100}, size_t{4096}}) {
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE("window " + std::to_string(window) + ", pieces of " +
                   std::to_string(piece));
      AnswerReader reader;
      tovo::testing::AnswerReaderPeer::SetWindow(reader, window);
      std::string after;
      ExpectSame(ReadMachines(reader, answer, piece, &after), want);
      // Without this check the test would also pass if the reader fell back to reading the answer
      // whole.
      EXPECT_GT(tovo::testing::AnswerReaderPeer::Windows(reader), 0u);
      // What the buffer holds afterwards depends on who gave it: an answer given whole must come
      // back byte for byte, while a fed one may lose what was read. The comparisons of long bodies
      // use a plain true or false, so that a failure does not print the entire answer.
      if (piece == 0) {
        // The bytes written in place for the windows are back.
        EXPECT_TRUE(after == answer);
      } else {
        // Fed as it arrived: the bytes of the entries read in windows are
        // gone, the head is still there.
        EXPECT_LT(after.size(), answer.size() / 2);
        EXPECT_EQ(after.substr(0, answer.find('[') + 1),
                  answer.substr(0, answer.find('[') + 1));
      }
    }
  }
}

TEST(AnswerWindowsTest, AFailedAnswerFailsAsInTheWholeReading) {
  // The tail " ] } }" has 6 bytes. Taking 20 off the end leaves the last machine's note open right
  // after "x},{", a false separator at the very end; taking 2 off leaves just the outer object
  // open.
  const std::string good = MachinesAnswer(1500);
  struct Row {
    const char* name;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"wrong type late in the list", MachinesAnswer(1500, 1400)},
      {"cut inside the last entry", good.substr(0, good.size() - 20)},
      {"cut after the list", good.substr(0, good.size() - 2)},
      {"a second document", good + "{}"},
      {"garbage between two entries", good.substr(0, good.find("{\"id\":\"v1000\"")) +
                                          "x" +
                                          good.substr(good.find("{\"id\":\"v1000\""))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The texts have to match to the letter. They name an entry by its place in the whole list,
    // 1400 for the wrong type, so the windowed reading must count on from the entries it has
    // already handed over.
    const Machines want = ReadMachines(WholeReader(), row.answer);
    ASSERT_FALSE(want.result.ok());
    for (const size_t piece : {size_t{0}, size_t{1000}}) {
      AnswerReader reader;
      tovo::testing::AnswerReaderPeer::SetWindow(reader, 512);
      ExpectSame(ReadMachines(reader, row.answer, piece), want);
    }
  }
}

TEST(AnswerWindowsTest, InvalidUtf8IsRepairedAsInTheWholeReading) {
  std::string answer = MachinesAnswer(1000);
  // Goes in behind the opening quote and the "v", so the invalid bytes stand inside the text of
  // the id. Only the window that holds them needs a repaired copy; places in that copy do not fit
  // the body, as each replacement is longer than the byte it stands for.
  answer.insert(answer.find("\"v700\"") + 2, "\xFF\xFE");
  const Machines want = ReadMachines(WholeReader(), answer);
  ASSERT_TRUE(want.result.ok()) << want.result.error().text();
  AnswerReader reader;
  tovo::testing::AnswerReaderPeer::SetWindow(reader, 256);
  ExpectSame(ReadMachines(reader, answer, 333), want);
}

TEST(AnswerWindowsTest, AnswersOfOtherShapesGiveTheSame) {
  // The list's own brackets are the first "[" and the last "]" of the generated answer, so what
  // lies between them is the bare entries, ready to be set into other surroundings.
  const std::string list = MachinesAnswer(300);
  const std::string entries =
      list.substr(list.find('[') + 1, list.rfind(']') - list.find('[') - 1);
  struct Row {
    const char* name;
    std::string answer;
    bool windowed;  // the head has the common shape
  };
  const std::vector<Row> rows = {
      {"count first at the top: the list is in an array",
       "{\"count\":1,\"r\":[{\"virtualmachine\":[" + entries + "]}]}", false},
      {"a nested member before the list",
       "{\"r\":{\"x\":{\"virtualmachine\":[]},\"virtualmachine\":[" + entries + "]}}",
       false},
      {"an escaped list key", "{\"r\":{\"virtualm\\u0061chine\":[" + entries + "]}}",
       false},
      {"plain members before the list",
       "{\"r\" : {\"a\":\"t\\\"],\" , \"b\":-1.5e3,\"c\":null,"
       "\"virtualmachine\":[" +
           entries + "]}}",
       true},
      {"count and other members after the list",
       "{\"r\":{\"virtualmachine\":[" + entries + "],\"count\":300,\"extra\":[{},{}]}}",
       true},
      {"the list named twice: the first is read",
       "{\"r\":{\"virtualmachine\":[" + entries +
           "],\"virtualmachine\":[{\"zoneid\":\"no\"}]}}",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Machines want = ReadMachines(WholeReader(), row.answer);
    ASSERT_TRUE(want.result.ok()) << want.result.error().text();
    EXPECT_EQ(want.got.size(), 300u);
    AnswerReader reader;
    tovo::testing::AnswerReaderPeer::SetWindow(reader, 64);
    ExpectSame(ReadMachines(reader, row.answer, 100), want);
    // Equal results alone would not tell which way was taken, so the count of windows shows
    // whether the head was accepted. A nested member, an escaped list key or a list inside an
    // array must leave it at 0.
    EXPECT_EQ(tovo::testing::AnswerReaderPeer::Windows(reader) > 0, row.windowed);
  }
}

TEST_F(AnswerFeedTest, FeedingFollowsTheBodyThroughRedirectsAndErrors) {
  const std::string answer = MachinesAnswer(500);
  const Machines want = ReadMachines(WholeReader(), answer);
  SetWindow(128);
  AnswerBuffer buf;
  // Fails the test if it is called: no entry of a redirect or of an error answer may be handed
  // over, not even when the body looks like a good list.
  const EntrySink<VirtualMachineEntry> none = [](const VirtualMachineEntry&) { FAIL(); };
  // A redirect's body, then the answer in the same buffer.
  ASSERT_TRUE(buf.Append(answer.substr(0, 4000)));
  ASSERT_TRUE(reader.Feed<VirtualMachineEntry>(302, buf, none).ok());
  // Clearing gives the buffer a new epoch, by which the reader knows that another answer begins.
  // Going by size alone would not do, since the new body can soon be as long as the old one.
  buf.Clear();
  for (size_t at = 0; at < answer.size(); at += 1000) {
    ASSERT_TRUE(buf.Append(std::string_view(answer).substr(at, 1000)));
    ASSERT_TRUE(reader.Feed<VirtualMachineEntry>(200, buf, sink).ok());
  }
  got.result = reader.Read<VirtualMachineEntry>(200, buf, sink);
  ExpectSame(got, want);

  // An error answer fed and read as one.
  const std::string error =
      R"({"r":{"errorcode":530,"cserrorcode":4250,"errortext":"t"}})";
  buf.Clear();
  ASSERT_TRUE(buf.Append(error));
  ASSERT_TRUE(reader.Feed<VirtualMachineEntry>(530, buf, none).ok());
  const auto r = reader.Read<VirtualMachineEntry>(530, buf, none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "CloudStack API error 530 (CSExceptionErrorCode: 4250): t");
}

// The first entry is known once the first window with an entry is decided, and from then on
// nothing reaches the sink. All 800 entries are still read and counted, so the page facts stay
// those of the full answer.
TEST(AnswerWindowsTest, RepeatedPagesAreToldApartInWindows) {
  const std::string answer = MachinesAnswer(800);
  const Machines first = ReadMachines(WholeReader(), answer);
  ASSERT_TRUE(first.result.ok());
  const PageFingerprints folded = {first.result->first_entry};
  AnswerReader reader;
  tovo::testing::AnswerReaderPeer::SetWindow(reader, 100);
  AnswerBuffer buf = tovo::testing::BufferOf(answer);
  int calls = 0;
  const auto r = reader.Read<VirtualMachineEntry>(
      200, buf, [&calls](const VirtualMachineEntry&) { ++calls; }, &folded);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->repeated);
  EXPECT_EQ(r->entries, 800u);
  EXPECT_EQ(calls, 0);
}

// Fed as it arrives, in pieces of any size, an answer gives what it gives
// read whole in one piece: the same entries in the same order, page facts
// and error texts, for every kind of entry and for an error status.
class AnswerPiecesTest : public ::testing::Test {
 protected:
  // Every way of reading `body` against the whole reading; `all_sizes`
  // feeds it in pieces of every size from 1 byte to the whole.
  template <class Entry>
  static void ExpectSameInPieces(const std::string& body, bool all_sizes) {
    // Under 431 the same bodies are read as error answers, so each body is tried on both paths.
    for (const int status : {200, 431}) {
      const std::string want =
          tovo::testing::ReadAnswerText<Entry>(WholeReader(), status, body);
      for (const size_t window : {size_t{1}, size_t{16}, size_t{200}}) {
        // One reader takes all the piece sizes of a window size in turn, so what one reading
        // leaves behind would disturb the next.
        AnswerReader reader;
        tovo::testing::AnswerReaderPeer::SetWindow(reader, window);
        const auto check = [&](const std::function<size_t()>& piece,
                               const std::string& how) {
          const std::string got =
              tovo::testing::ReadAnswerText<Entry>(reader, status, body, &piece);
          ASSERT_EQ(got, want) << "status " << status << ", window " << window << ", "
                               << how << ", body: " << body.substr(0, 300);
        };
        // Bodies not tried at all sizes get pieces of 1 to 9 bytes and, below, the random ones. An
        // empty body skips this loop and is read by the random rounds.
        const size_t most = all_sizes ? body.size() : std::min<size_t>(body.size(), 9);
        for (size_t n = 1; n <= most; ++n) {
          check([n] { return n; }, "pieces of " + std::to_string(n));
        }
        // The seed depends on the window and the body's length alone, so a failing run draws the
        // same pieces again.
        std::mt19937_64 random(window * 7919 + body.size());
        for (int round = 0; round < 8; ++round) {
          // The upper bound grows fourfold each round: 2, 5, 17 and so on up to 16385 in the last.
          // Adding 1 to the remainder keeps a piece from being empty.
          const size_t top = 1 + (size_t{1} << (2 * round));
          check([&random, top] { return 1 + random() % top; },
                "random pieces up to " + std::to_string(top));
        }
      }
    }
  }

  // A body made for one kind of list is read as the other three as well. They find no list of
  // their name in it, and that outcome too must be the same in pieces.
  static void ExpectSameInPiecesForAll(const std::string& body, bool all_sizes) {
    ExpectSameInPieces<ZoneEntry>(body, all_sizes);
    ExpectSameInPieces<VirtualMachineEntry>(body, all_sizes);
    ExpectSameInPieces<CapacityEntry>(body, all_sizes);
    ExpectSameInPieces<StoragePoolEntry>(body, all_sizes);
  }
};

TEST_F(AnswerPiecesTest, TheUnitCasesAndTheFuzzCorpus) {
  std::vector<std::string> bodies;
  for (const auto& cases : {UnwrapCases(), StatusCases(), DecodeCases()}) {
    for (const Case& c : cases) bodies.push_back(c.body);
  }
  const char* source = std::getenv("TOVO_SOURCE_DIR");
  // Must stand before the path is built, which may not be done from a null pointer.
  ASSERT_NE(source, nullptr) << "TOVO_SOURCE_DIR names the checkout";
  const std::filesystem::path corpus =
      std::filesystem::path(source) / "fuzz/corpus/answer_fuzz";
  size_t files = 0;
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(file.path(), std::ios::binary);
    bodies.emplace_back(std::istreambuf_iterator<char>(in),
                        std::istreambuf_iterator<char>());
    ++files;
  }
  // Keeps the test from passing on a folder that is empty or has lost its files.
  EXPECT_GE(files, 9u);
  for (const std::string& body : bodies) {
    // Trying all sizes means one more reading for each byte of the body, so the work grows with
    // the square of its length; longer bodies get the small and the random sizes.
    ExpectSameInPiecesForAll(body, body.size() <= 2048);
  }
}

TEST_F(AnswerPiecesTest, ListsOfOtherShapesAndFaults) {
  const std::string good = MachinesAnswer(40);
  const std::string entries =
      good.substr(good.find('[') + 1, good.rfind(']') - good.find('[') - 1);
  const size_t late = good.find("{\"id\":\"v30\"");
  const std::vector<std::string> bodies = {
      good,
      // The list after other members, plain and nested.
      "{\"r\":{\"count\":40,\"a\":\"],{\\\"\",\"b\":[1,{}],\"virtualmachine\":[" +
          entries + "]}}",
      "{\"r\":{\"virtualmachine\":[" + entries + "],\"count\":40,\"x\":{\"y\":[{},{}]}}}",
      // Faults late in the list and after it.
      MachinesAnswer(40, 33),
      good.substr(0, late) + "x" + good.substr(late),
      good.substr(0, late) + "{\"id\":\"\x01\"}," + good.substr(late),
      good + " {}",
      good.substr(0, good.size() - 3),
      // Blanks before the first entry, as a gzip bomb sends them.
      "{\"r\":{\"virtualmachine\":[" + std::string(20000, ' ') + entries + "]}}",
      "{\"r\":{\"virtualmachine\":[" + std::string(20000, ' '),
  };
  // The run of 20000 blanks is well over kMaxBlankRun (4096), so a fed reading throws blanks away
  // while it waits for the first entry. The result must not show it: with entries behind the
  // blanks they are read, and without them the answer fails with the whole reading's text.
  for (const std::string& body : bodies) {
    ExpectSameInPieces<VirtualMachineEntry>(body, false);
  }
}

TEST_F(AnswerPiecesTest, EveryCutOfTheAnswerFailsAsWhole) {
  const std::string good = MachinesAnswer(12);
  // Takes lengths 0, 7, 14 and so on, the empty body included. Each prefix is read with three
  // windows and many piece sizes under both statuses.
  for (size_t n = 0; n < good.size(); n += 7) {
    ExpectSameInPieces<VirtualMachineEntry>(good.substr(0, n), false);
  }
}

TEST_F(AnswerPiecesTest, AnEntrySplitAtEveryByteOfItsTextsAndEscapes) {
  // Multi-byte characters, escapes (a surrogate pair among them), an escaped
  // quote and bytes that are not UTF-8, in entries a window reads.
  std::string body = R"({"r":{"count":5,"zone":[{"id":"z0","name":"a"},)";
  body += "{\"id\":\"z1\",\"name\":\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"},";
  body += R"({"id":"z\u0032","name":"\u00e9\ud83d\ude00\"q\\\/\n\t"},)";
  body += "{\"id\":\"z3\",\"name\":\"bad \xFF\xC3\x28 \xE2\x82\"},";
  body += R"({"id":"z4","name":"end"}]}})";
  const std::string want =
      tovo::testing::ReadAnswerText<ZoneEntry>(WholeReader(), 200, body);
  // Makes sure the reference is a success. Two readings that failed alike would otherwise agree
  // for every split.
  ASSERT_EQ(want.find("error"), std::string::npos) << want;
  for (const size_t window : {size_t{1}, size_t{24}, size_t{60}}) {
    AnswerReader reader;
    tovo::testing::AnswerReaderPeer::SetWindow(reader, window);
    for (size_t split = 1; split < body.size(); ++split) {
      // The first piece ends at `split`, the rest comes byte by byte and then
      // all at once.
      for (const size_t rest : {size_t{1}, body.size()}) {
        bool first = true;
        const std::function<size_t()> piece = [&first, split, rest] {
          // std::exchange gives the old value and stores false, so the first call returns `split`
          // and later ones `rest`. The flag is set again for each reading, as it is declared
          // inside the loop.
          return std::exchange(first, false) ? split : rest;
        };
        ASSERT_EQ(tovo::testing::ReadAnswerText<ZoneEntry>(reader, 200, body, &piece),
                  want)
            << "window " << window << ", split at " << split;
      }
    }
  }
}

TEST_F(AnswerPiecesTest, AnErrorAnswerArrivingInPieces) {
  const std::string body =
      R"({ "listvirtualmachinesresponse" : {"uuidList":[],"errorcode":431,)"
      R"("cserrorcode":9999,"errortext":"Unable to execute API command \u00e9"} })";
  ExpectSameInPieces<VirtualMachineEntry>(body, true);
  AnswerReader reader;
  tovo::testing::AnswerReaderPeer::SetWindow(reader, 1);
  const std::function<size_t()> piece = [] { return size_t{3}; };
  EXPECT_EQ(tovo::testing::ReadAnswerText<VirtualMachineEntry>(reader, 431, body, &piece),
            "error: CloudStack API error 431 (CSExceptionErrorCode: 9999): Unable to "
            "execute API command \xC3\xA9");
}

// The manager's error record inside a list answer fails it wherever it
// stands, with the text of the same record under an error status, for
// every kind of list, read whole, in windows and fed in pieces.
TEST_F(AnswerPiecesTest, AnErrorRecordInAListAnswerFailsItWhereverItStands) {
  const std::string record =
      R"("errorcode":530,"cserrorcode":9999,"errortext":"busy \u00e9")";
  const std::string failed =
      "error: CloudStack API error 530 (CSExceptionErrorCode: 9999): busy \xC3\xA9";
  struct Kind {
    const char* list;
    std::function<std::string(int, const std::string&)> read;  // status, body
  };
  // The argument serves just to carry its type. The inner function holds that type and captures
  // nothing, so the readers of four kinds of entry fit in one table.
  const auto reader_for = [](auto entry) {
    using Entry = decltype(entry);
    return [](int status, const std::string& body) {
      return tovo::testing::ReadAnswerText<Entry>(WholeReader(), status, body);
    };
  };
  const std::vector<Kind> kinds = {
      {"zone", reader_for(ZoneEntry{})},
      {"virtualmachine", reader_for(VirtualMachineEntry{})},
      {"capacity", reader_for(CapacityEntry{})},
      {"storagepool", reader_for(StoragePoolEntry{})},
  };
  for (const Kind& kind : kinds) {
    std::string entries;
    for (int i = 0; i < 30; ++i) {
      if (i > 0) entries += ",";
      // These members suit all four kinds: what a kind does not take is passed over, and what it
      // lacks reads as empty or 0.
      entries += R"({"zoneid":"z)" + std::to_string(i) + R"(","id":"e","state":"Up"})";
    }
    const std::string list = "\"" + std::string(kind.list) + "\":[" + entries + "]";
    struct Row {
      const char* where;
      std::string body;
      int status;
      std::string want;  // "": the answer reads as a list
    };
    const std::vector<Row> rows = {
        {"before the list", "{\"r\":{\"count\":30," + record + "," + list + "}}", 200,
         failed},
        {"between count and the list",
         "{\"r\":{" + list + ",\"count\":30," + record + "}}", 200, failed},
        {"after the list", "{\"r\":{\"count\":30," + list + "," + record + "}}", 200,
         failed},
        {"without a list", "{\"r\":{\"uuidList\":[]," + record + "}}", 200, failed},
        {"with an error status", "{\"r\":{\"count\":30," + list + "," + record + "}}",
         530, failed},
        {"a null errorcode is none",
         "{\"r\":{\"count\":30,\"errorcode\":null," + list + "}}", 200, ""},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(kind.list) + ", " + row.where);
      const std::string got = kind.read(row.status, row.body);
      if (row.want.empty()) {
        EXPECT_EQ(got.find("error"), std::string::npos) << got;
      } else {
        EXPECT_EQ(got, row.want);
      }
    }
    // The rows are read in pieces for one kind of list, which also covers a record that follows
    // entries already handed over.
    if (std::string(kind.list) == "virtualmachine") {
      for (const Row& row : rows)
        ExpectSameInPieces<VirtualMachineEntry>(row.body, false);
    }
  }
}

// One entry larger than kMaxEntryBytes fails the answer once its first
// bytes past the bound arrived: the body never holds much more, and the
// reading of the same answer given whole fails alike. An entry just under
// the bound, and entries after it, are read.
TEST_F(AnswerFeedTest, OneEntryIsBounded) {
  constexpr size_t kMiB = size_t{1} << 20;
  const auto answer = [](size_t member_bytes) {
    return R"({"r":{"count":3,"virtualmachine":[{"id":"a","zoneid":"z","state":"Running"},)"
           R"({"id":"b","zoneid":"z","state":"Running","huge":")" +
           std::string(member_bytes, 'x') +
           R"("},{"id":"c","zoneid":"z","state":"Stopped"}]}})";
  };
  // The large machine is entry 1, counted from 0: the small one before it ended within its bound,
  // and the scan counts it before it measures the next.
  const std::string too_large =
      "error: the entry \"virtualmachine\"[1] is larger than 16 MiB (the most one entry "
      "may hold) and was dropped";
  // With 64 KiB windows the answer is read in windows from 128 KiB on, and the window would be
  // doubled many times before it could hold the large machine.
  SetWindow(64 << 10);
  struct Row {
    const char* name;
    size_t member_bytes;
    std::string want;  // an error text, or "" for the three machines
  };
  // Around "huge" the entry has 51 more bytes. A member of 16 MiB - 100 therefore makes an entry
  // 49 bytes under the bound, and one of 16 MiB + 1 an entry 52 bytes over it.
  const std::vector<Row> rows = {
      {"just under the bound", 16 * kMiB - 100, ""},
      {"past the bound", 16 * kMiB + 1, too_large},
      {"far past the bound", 40 * kMiB, too_large},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body = answer(row.member_bytes);
    // Given whole, as a later page of a list.
    const std::string whole =
        tovo::testing::ReadAnswerText<VirtualMachineEntry>(reader, 200, body);
    // Fed as it arrives, as the first page.
    got = Machines{};
    AnswerBuffer buf;
    size_t largest = 0;
    bool stopped = false;
    for (size_t at = 0; at < body.size() && !stopped; at += 256 << 10) {
      ASSERT_TRUE(buf.Append(std::string_view(body).substr(at, 256 << 10)));
      // A failed Feed ends the loop, so the rest of the 40 MiB body is not appended.
      stopped = !reader.Feed<VirtualMachineEntry>(200, buf, sink).ok();
      largest = std::max(largest, buf.size());
    }
    got.result = reader.Read<VirtualMachineEntry>(200, buf, sink);
    if (row.want.empty()) {
      EXPECT_FALSE(stopped);
      ASSERT_TRUE(got.result.ok()) << got.result.error().text();
      EXPECT_EQ(got.got.size(), 3u);
      EXPECT_EQ(whole.find("error"), std::string::npos);
    } else {
      EXPECT_TRUE(stopped);
      ASSERT_FALSE(got.result.ok());
      EXPECT_EQ("error: " + got.result.error().text(), row.want);
      EXPECT_EQ(whole, row.want);
      // The bound of 16 MiB can be passed by one piece of 256 KiB at the most, plus the short head
      // and first machine, so 17 MiB leaves room to spare.
      EXPECT_LE(largest, 17 * kMiB);
    }
  }
}

// An answer fed as it arrives that cannot be read in windows (a huge member
// before the list) or that is an error answer is held whole only up to
// kMaxWholeBytes: past it the feeding fails, so that the transfer ends.
TEST_F(AnswerFeedTest, AnswersHeldWholeAreBounded) {
  // One MiB over kMaxWholeBytes. Fed 1 MiB at a time, the body stands at exactly 64 MiB after 64
  // pieces, which is still allowed, and fails with the 65th.
  const std::string big(65 << 20, 'x');
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string error;  // "": the feeding never fails
  };
  const std::vector<Row> rows = {
      {"a member before the list", 200,
       R"({"r":{"note":")" + big + R"(","virtualmachine":[{"id":"a"}]}})",
       "a list answer whose list cannot be read in parts grew past 64 MiB and was "
       "dropped"},
      {"an error answer", 530, R"({"r":{"errortext":")" + big + R"("}})",
       "an error answer grew past 64 MiB and was dropped"},
      {"a list read in windows is not held whole", 200,
       R"({"r":{"virtualmachine":[)" +
           [] {
             // 40000 notes of 2000 bytes come to 80 MB, more than the 64 MiB an answer held whole
             // may have. That feeding does not fail shows that the limit applies to what is held
             // and not to what has arrived.
             std::string entries;
             for (int i = 0; i < 40000; ++i) {
               if (i > 0) entries += ",";
               entries += R"({"id":"v)" + std::to_string(i) + R"(","note":")" +
                          std::string(2000, 'n') + R"("})";
             }
             return entries;
           }() +
           "]}}",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AnswerBuffer buf;
    std::string failed;
    for (size_t at = 0; at < row.body.size() && failed.empty(); at += 1 << 20) {
      ASSERT_TRUE(buf.Append(std::string_view(row.body).substr(at, 1 << 20)));
      const common::Status st = reader.Feed<VirtualMachineEntry>(row.status, buf, sink);
      if (!st.ok()) failed = st.error().text();
    }
    EXPECT_EQ(failed, row.error);
    buf.Clear();
  }
}

TEST_F(AnswerFeedTest, MemoryStaysWithinAFewWindows) {
  // A large answer fed as it arrives: the body never holds more than a few
  // windows and the last piece, and every entry is handed over once.
  const std::string answer = MachinesAnswer(6000);
  const Machines want = ReadMachines(WholeReader(), answer);
  ASSERT_TRUE(want.result.ok());
  constexpr size_t kWindow = 4096;
  constexpr size_t kPiece = 1500;
  // Read entries are removed once they fill 4 windows, 16384 bytes, and are no fewer than the
  // bytes behind them. The limit of 12 windows checked below, 49152 bytes, leaves room for that,
  // for a grown window and for the last piece.
  SetWindow(kWindow);
  AnswerBuffer buf;
  size_t largest = 0;
  for (size_t at = 0; at < answer.size(); at += kPiece) {
    ASSERT_TRUE(buf.Append(std::string_view(answer).substr(at, kPiece)));
    ASSERT_TRUE(reader.Feed<VirtualMachineEntry>(200, buf, sink).ok());
    largest = std::max(largest, buf.size());
  }
  // Entries were handed over while the answer arrived.
  EXPECT_GT(got.got.size(), 5000u);
  // Read adds the machines of the last stretch to those already in `got`, so the comparison also
  // shows that none was lost or given twice where the two meet.
  got.result = reader.Read<VirtualMachineEntry>(200, buf, sink);
  ExpectSame(got, want);
  // The longest entry (3 kB) may hold a window open twice as long.
  EXPECT_LE(largest, 12 * kWindow) << "of an answer of " << answer.size();
  EXPECT_GT(answer.size(), 20 * largest);
}

TEST_F(AnswerFeedTest, BytesAppendedAfterTheLastFeedingAreRead) {
  const std::string answer = MachinesAnswer(400);
  const Machines want = ReadMachines(WholeReader(), answer);
  SetWindow(256);
  AnswerBuffer buf;
  const size_t fed = answer.size() / 2;
  for (size_t at = 0; at < fed; at += 500) {
    // The last piece is shortened to end exactly at `fed`, so that the second half can be appended
    // from there without a gap or an overlap.
    ASSERT_TRUE(
        buf.Append(std::string_view(answer).substr(at, std::min<size_t>(500, fed - at))));
    ASSERT_TRUE(reader.Feed<VirtualMachineEntry>(200, buf, sink).ok());
  }
  // Shows that windows were handed over before the unfed half came, so Read has to go on from the
  // middle of the list and not start afresh.
  ASSERT_FALSE(got.got.empty());
  ASSERT_TRUE(buf.Append(std::string_view(answer).substr(fed)));
  got.result = reader.Read<VirtualMachineEntry>(200, buf, sink);
  ExpectSame(got, want);
}

TEST(AnswerBufferTest, GrowsAndKeepsPaddingZeroed) {
  AnswerBuffer buf;
  EXPECT_EQ(buf.allocated(), 0u);
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    ASSERT_TRUE(buf.Append(piece));
    all += piece;
  }
  EXPECT_EQ(buf.view(), all);
  // The space behind the content is part of the buffer's promise: the parser reads past the end of
  // the text, and a windowed reading writes its own zeros there and puts the old bytes back.
  ASSERT_GE(buf.allocated(), buf.size() + kAnswerPadding);
  for (size_t i = 0; i < kAnswerPadding; ++i) {
    EXPECT_EQ(buf.data()[buf.size() + i], 0);
  }
  buf.Clear();
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_TRUE(buf.Reserve(1 << 20));
  // Reserve is given the content's size and adds the padding itself.
  EXPECT_GE(buf.allocated(), (1u << 20) + kAnswerPadding);
  AnswerBuffer moved = std::move(buf);
  EXPECT_EQ(buf.allocated(), 0u);  // NOLINT(bugprone-use-after-move)
  moved.Release();
  EXPECT_EQ(moved.allocated(), 0u);
}

TEST(AnswerBufferTest, LargeBlocksAreMappedAndGrowInPlaceOfACopy) {
  AnswerBuffer buf;
  std::string piece(1 << 20, 'x');
  std::string all;
  for (int i = 0; i < 9; ++i) {
    // Each block starts with its own letter, "a" to "i", so a block lost, doubled or moved while
    // the buffer grows shows in the comparison.
    piece[0] = static_cast<char>('a' + i);
    ASSERT_TRUE(buf.Append(piece));
    all += piece;
  }
  EXPECT_TRUE(buf.view() == all);
  for (size_t i = 0; i < kAnswerPadding; ++i) {
    EXPECT_EQ(buf.data()[buf.size() + i], 0);
  }
  AnswerBuffer moved = std::move(buf);
  EXPECT_TRUE(moved.view() == all);
  moved.Release();
  EXPECT_EQ(moved.allocated(), 0u);
}

TEST(AnswerBufferTest, EraseKeepsTheRestTheEpochAndThePadding) {
  AnswerBuffer buf = tovo::testing::BufferOf("head[0123456789tail");
  const uint64_t epoch = buf.epoch();
  // The range includes its start and not its end: "head[" fills 0 to 4 and the digits 5 to 14, so
  // "tail" at 15 is the first byte kept and moves up to 5.
  buf.Erase(5, 15);
  EXPECT_EQ(buf.view(), "head[tail");
  // Taking out read entries must keep the epoch. A fed stream compares it at each call and would
  // otherwise start over in the middle of the list, without the entries it has already given out.
  EXPECT_EQ(buf.epoch(), epoch);
  for (size_t i = 0; i < kAnswerPadding; ++i) EXPECT_EQ(buf.data()[buf.size() + i], 0);
  buf.Erase(4, 100);  // past the end: to the end
  EXPECT_EQ(buf.view(), "head");
  buf.Erase(2, 2);
  EXPECT_EQ(buf.view(), "head");
  // Appending goes on at the new end, as it does when the next piece arrives after read entries
  // were removed.
  ASSERT_TRUE(buf.Append("!"));
  EXPECT_EQ(buf.view(), "head!");
}

// The epoch stands for the answer in the buffer and not for its memory: appending and growing keep
// it, while clearing, moving another buffer in and releasing change it. Two buffers also differ
// from each other, so a reader given another buffer does not take it for the one it was reading.
TEST(AnswerBufferTest, EpochChangesWithNewContentOnly) {
  AnswerBuffer buf;
  const uint64_t start = buf.epoch();
  ASSERT_TRUE(buf.Append("abc"));
  ASSERT_TRUE(buf.Reserve(1 << 23));
  EXPECT_EQ(buf.epoch(), start);
  buf.Clear();
  const uint64_t cleared = buf.epoch();
  EXPECT_NE(cleared, start);
  AnswerBuffer other = tovo::testing::BufferOf("x");
  EXPECT_NE(other.epoch(), cleared);
  buf = std::move(other);
  EXPECT_NE(buf.epoch(), cleared);
  const uint64_t assigned = buf.epoch();
  buf.Release();
  EXPECT_NE(buf.epoch(), assigned);
}

}  // namespace
}  // namespace tovo_mg::tovo
