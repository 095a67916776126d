/*
 * Checks DetectContentType against a table of bodies and expected types, then checks that bytes
 * past the 512th have no effect.
 */
#include "httpserver/sniff.h"

#include <gtest/gtest.h>

namespace tovo_mg::httpserver {
namespace {

TEST(SniffTest, Table) {
  using namespace std::string_literals;
  // Bodies are std::string so that a NUL byte stays in them. The "bin\x00" literal is split
  // because a hex escape would also swallow the a of "ary".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"  \n<HTML><body>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte
      {"<p>hello</p>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\x1f\x8b\x08\x00", "application/x-gzip"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"bin\x00"
       "ary"s,
       "application/octet-stream"},
      {"{\"json\": true}", "text/plain; charset=utf-8"},
  };
  for (const auto& [data, want] : cases) {
    SCOPED_TRACE(data);
    EXPECT_EQ(DetectContentType(data), want);
  }
}

TEST(SniffTest, LooksOnlyAtFirst512Bytes) {
  // The NUL is the 513th byte; if it were read, the result would be application/octet-stream, as
  // in the table.
  std::string data(512, 'a');
  data += '\x00';
  EXPECT_EQ(DetectContentType(data), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tovo_mg::httpserver
