#include "common/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

namespace tovo_mg::common {
namespace {

std::string Inflate(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Pieces of every size, more than one output buffer's worth, come back whole.
TEST(GzipWriterTest, RoundTripsWhatWasWritten) {
  std::string want;
  for (int i = 0; i < 20000; ++i)
    want += "tovo_mg_zone_" + std::to_string(i * 7919) + "\n";
  std::string gz;
  auto w = GzipWriter::New([&](std::string_view b) -> Status {
    gz.append(b);
    return {};
  });
  ASSERT_TRUE(w.ok());
  for (size_t off = 0, n = 1; off < want.size(); off += n, n = n * 3 % 70001 + 1) {
    ASSERT_TRUE((*w)->Write(std::string_view(want).substr(off, n)).ok());
  }
  ASSERT_TRUE((*w)->Finish().ok());
  EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(Inflate(gz), want);
}

TEST(GzipWriterTest, ASinkErrorStopsTheStream) {
  auto w = GzipWriter::New([](std::string_view) -> Status { return Error("gone"); });
  ASSERT_TRUE(w.ok());
  (void)(*w)->Write(std::string(200000, 'x'));
  const Status st = (*w)->Finish();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "gone");
}

// Each write after the sink failed reports it, however little it adds: a
// small write that zlib only buffers must not look like a success.
TEST(GzipWriterTest, ASinkErrorIsKeptForEveryLaterWrite) {
  int calls = 0;
  auto w = GzipWriter::New([&calls](std::string_view) -> Status {
    ++calls;
    return Error("gone");
  });
  ASSERT_TRUE(w.ok());
  // Bytes that do not compress, so zlib hands output to the sink at once.
  std::string noise(300000, '\0');
  uint32_t x = 1;
  for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  ASSERT_FALSE((*w)->Write(noise).ok());
  for (int i = 0; i < 3; ++i) {
    const Status st = (*w)->Write("tiny");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "gone");
  }
  EXPECT_FALSE((*w)->Finish().ok());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovo_mg::common
