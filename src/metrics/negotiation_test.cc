/*
 * Tests the choice of format and content type, the bounds on how much of a header is read, and the
 * search for gzip. Most checks are table rows that run through one loop, with the row's name or
 * header as the trace. The rows for the bounds are built from repeated items or runs of spaces, so
 * that the deciding item lands just inside or outside a limit.
 */
#include "metrics/negotiation.h"

#include <gtest/gtest.h>

namespace tovo_mg::metrics {
namespace {

constexpr char kText[] = "text/plain; version=0.0.4; charset=utf-8; escaping=values";
constexpr char kDelim[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=values";

TEST(NegotiateTest, Table) {
  struct Case {
    std::string name, accept;
    Format format;
    std::string content_type;
  };
  // Rows with several ranges depend on the order in which they are tried. With
  // "application/json;escaping=dots;q=0.9,text/plain;q=0.5" the json range is tried first and
  // leaves "dots" behind, then text/plain decides and uses it. With the qualities the other way
  // round, text/plain returns before the json range is reached, so the scheme stays "values".
  const std::vector<Case> cases = {
      {"no header", "", Format::kText, kText},
      {"openmetrics preferred, text lower",
       "application/openmetrics-text;version=1.0.0;q=0.9,text/"
       "plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText, kText},
      {"prometheus with protobuf",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
       Format::kProtoDelimited, kDelim},
      {"protobuf text",
       "application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::kProtoText,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=values"},
      {"protobuf compact text",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       Format::kProtoCompact,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=values"},
      {"higher quality wins over order",
       "text/plain;q=0.2, application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.8",
       Format::kProtoDelimited, kDelim},
      {"exact type before wildcard at equal quality", "*/*, text/plain", Format::kText,
       kText},
      {"other text version falls through", "text/plain;version=1.0.0", Format::kText,
       kText},
      {"unknown protobuf encoding falls through",
       "application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       Format::kText, kText},
      {"escaping of the deciding entry", "text/plain;version=0.0.4;escaping=underscores",
       Format::kText, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"unknown escaping ignored", "text/plain;escaping=bogus", Format::kText, kText},
      {"escaping of entries tried before the deciding one",
       "application/json;escaping=dots;q=0.9,text/plain;q=0.5", Format::kText,
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"escaping after the deciding entry is not used",
       "text/plain;q=0.9,application/json;escaping=dots;q=0.5", Format::kText, kText},
      {"nothing decides: last escaping seen", "application/json;escaping=allow-utf-8",
       Format::kText, "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Negotiated n = Negotiate(c.accept);
    EXPECT_EQ(n.format, c.format);
    EXPECT_EQ(n.content_type, c.content_type);
  }
}

// The result ends in a comma, so text appended to it becomes the next item: Repeat("a/b", 63) +
// delim puts `delim` in 64th place.
std::string Repeat(std::string_view item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(item).append(",");
  return out;
}

// A client may send megabytes of ranges: the first 64 within 8 KiB decide,
// and the rest is never looked at.
TEST(NegotiateTest, OnlyTheFirstRangesCount) {
  const std::string delim =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited";
  struct Case {
    std::string name, accept;
    Format format;
  };
  // In the last two rows, spaces push the range to the byte limit of 8192. After 8192 spaces the
  // comma itself is already outside. After 8152 spaces and a comma the range starts at offset
  // 8153, so only 39 of its bytes lie inside and it is left out.
  const std::vector<Case> cases = {
      {"deciding range first, 262,000 after it",
       delim + "," + Repeat("a/b;q=0.9", 262000), Format::kProtoDelimited},
      {"the 64th range counts", Repeat("a/b", 63) + delim, Format::kProtoDelimited},
      {"the 65th range does not", Repeat("a/b", 64) + delim, Format::kText},
      {"a range past 8 KiB does not", std::string(8 << 10, ' ') + "," + delim,
       Format::kText},
      {"a range cut at 8 KiB does not",
       std::string((8 << 10) - 40, ' ') + "," + delim + ";q=0.9", Format::kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Negotiate(c.accept).format, c.format);
  }
  // Here 8172 spaces and a comma leave room for 19 bytes, which is exactly "text/plain;escaping".
  // The value lies beyond the limit, so the default scheme must come out.
  EXPECT_EQ(
      Negotiate(std::string((8 << 10) - 20, ' ') + ",text/plain;escaping=underscores")
          .content_type,
      kText);
  // The first two rows have gzip as 1st and 64th item, the third as 65th. In the last, only the
  // "g" falls within 8 KiB.
  const std::vector<std::pair<std::string, bool>> encodings = {
      {"gzip," + Repeat("br", 500000), true},
      {Repeat("br", 63) + "gzip", true},
      {Repeat("br", 64) + "gzip", false},
      {std::string((8 << 10) - 2, ' ') + ",gzip", false},
  };
  for (const auto& [header, want] : encodings) {
    // Some of these headers are over a megabyte long, so only their start goes into the trace.
    SCOPED_TRACE(header.substr(0, 40));
    EXPECT_EQ(AcceptsGzip(header), want);
  }
}

TEST(AcceptsGzipTest, Table) {
  // Items are trimmed only at their ends, so " gzip ;q=0" keeps the space before its semicolon and
  // does not match, while "gzip;q=0" does.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},        {"gzip", true},          {"deflate, gzip", true},
      {"deflate", false}, {" gzip ;q=0", false},   {"gzip;q=0", true},
      {"x-gzip", false},  {"br,gzip;q=1.0", true}, {"gzipx", false},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(AcceptsGzip(header), want);
  }
}

}  // namespace
}  // namespace tovo_mg::metrics
