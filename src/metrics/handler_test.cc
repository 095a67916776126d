#include "metrics/handler.h"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/buffered_response.h"
#include "httpserver/testing/waiting_response.h"
#include "httpserver/worker_pool.h"
#include "metrics.pb.h"
#include "metrics/testing/stub_collector.h"

namespace tovo_mg::metrics {
namespace {

using std::chrono::milliseconds;

using testing::kWaitLimit;
using testing::StubCollector;

// The two samples every gathering of the stub hands over, unless told
// otherwise.
std::shared_ptr<StubCollector> NewStub() {
  std::vector<Desc> descs;
  descs.emplace_back(
      "tovo_mg_zone_resource_running_vm_total", "tovo mg zone resource running vm total",
      std::vector<std::string>{"ZONE"}, std::vector<LabelPair>{{"MG", "mg"}});
  descs.emplace_back("tovo_mg_zone_capacity_cpu_used", "tovo mg zone capacity cpu used",
                     std::vector<std::string>{"ZONE"},
                     std::vector<LabelPair>{{"MG", "mg"}});
  return std::make_shared<StubCollector>(
      std::move(descs),
      std::vector<StubCollector::Row>{{0, 3, {"z1"}}, {1, 1e6, {"z1"}}});
}

// A registry holding the stub, and handlers over it. Owned by gtest; used
// from the case's thread, but for the error log the handler's workers fill.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = NewStub();
    ASSERT_TRUE(registry_.Register(stub_).ok());
  }
  // A case that fails while the stub holds a gathering must leave no worker
  // blocked in it, nor one still collecting as the registry goes.
  void TearDown() override {
    stub_->Release();
    EXPECT_TRUE(stub_->WaitUntil([](const auto& c) { return c.running == 0; }));
  }
  // A scrape's limit is by default the bound of the case's waits: only a
  // case that sets a shorter one sees it pass, however slow the machine.
  httpserver::Handler Make(milliseconds timeout = kWaitLimit) {
    HandlerOpts opts;
    opts.timeout = timeout;
    opts.error_log = [this](const std::string& ctx, const common::Error& e) {
      std::lock_guard lock(mu_);
      logged_.push_back(ctx + " " + e.text());
    };
    return HandlerFor(registry_, opts);
  }
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  using Timers = httpserver::testing::WaitingResponse::Timers;
  // Starts a scrape; Answered() gives its answer.
  static std::unique_ptr<httpserver::testing::WaitingResponse> Send(
      const httpserver::Handler& h, const HeaderList& headers = {},
      Timers timers = Timers::kOwnThread) {
    httpserver::Request r;
    r.method = "GET";
    r.path = "/metrics";
    for (const auto& [k, v] : headers) r.headers.Add(k, v);
    auto w = std::make_unique<httpserver::testing::WaitingResponse>(timers);
    h(*w, r);
    return w;
  }
  // Waits for the answer of a scrape started with Send, at most kWaitLimit:
  // a handler that never answers fails the case instead of hanging it.
  static ::testing::AssertionResult Answered(httpserver::testing::WaitingResponse& w) {
    if (w.WaitFor(kWaitLimit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the scrape got no answer within " << kWaitLimit.count() << " s";
  }
  httpserver::BufferedResponse Scrape(const httpserver::Handler& h,
                                      const HeaderList& headers = {}) {
    auto w = Send(h, headers);
    EXPECT_TRUE(Answered(*w));
    return *w;
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }

  Registry registry_;
  std::shared_ptr<StubCollector> stub_;
  std::mutex mu_;
  std::vector<std::string> logged_;
  // Asked of the scrapes that must not pass their limit however slow the
  // machine: the longest a scraper may ask for, far past kWaitLimit.
  const HeaderList patient_ = {{"X-Prometheus-Scrape-Timeout-Seconds", "3600"}};
};

constexpr char kTextBody[] =
    "# HELP tovo_mg_zone_capacity_cpu_used tovo mg zone capacity cpu used\n"
    "# TYPE tovo_mg_zone_capacity_cpu_used gauge\n"
    "tovo_mg_zone_capacity_cpu_used{MG=\"mg\",ZONE=\"z1\"} 1e+06\n"
    "# HELP tovo_mg_zone_resource_running_vm_total tovo mg zone resource running vm "
    "total\n"
    "# TYPE tovo_mg_zone_resource_running_vm_total gauge\n"
    "tovo_mg_zone_resource_running_vm_total{MG=\"mg\",ZONE=\"z1\"} 3\n";

std::string Gunzip(const std::string& body) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(4096, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = body.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST_F(HandlerTest, TextByDefault) {
  auto w = Scrape(Make());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=values");
  EXPECT_FALSE(w.headers().Has("Content-Encoding"));
  EXPECT_EQ(w.body(), kTextBody);
}

TEST_F(HandlerTest, GzipWhenAccepted) {
  auto w = Scrape(Make(), {{"Accept-Encoding", "deflate, gzip"}});
  EXPECT_EQ(w.headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(w.body()), kTextBody);
}

TEST_F(HandlerTest, DelimitedProtobufDecodesBack) {
  auto w = Scrape(Make(), {{"Accept",
                            "application/vnd.google.protobuf;proto=io.prometheus."
                            "client.MetricFamily;encoding=delimited"}});
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<const uint8_t*>(w.body().data()), w.body().size());
  std::vector<std::string> names;
  uint32_t len;
  while (in.ReadVarint32(&len)) {
    auto limit = in.PushLimit(len);
    io::prometheus::client::MetricFamily f;
    ASSERT_TRUE(f.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    EXPECT_EQ(f.type(), io::prometheus::client::GAUGE);
    ASSERT_EQ(f.metric_size(), 1);
    EXPECT_EQ(f.metric(0).label(0).name(), "MG");
    EXPECT_EQ(f.metric(0).label(1).value(), "z1");
    names.push_back(f.name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tovo_mg_zone_capacity_cpu_used",
                                             "tovo_mg_zone_resource_running_vm_total"}));
}

TEST_F(HandlerTest, UpstreamFailureIsBadGateway) {
  stub_->set_failure("tovo manager query listZones failed: boom");
  auto w = Scrape(Make());
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "tovo manager query listZones failed: boom\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(HandlerTest, TimeLimitAnswers503AndLateScrapeIsLogged) {
  stub_->Hold();
  auto h = Make(milliseconds(50));
  auto w = Scrape(h);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "Exceeded configured timeout of 50ms.\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  stub_->Release();
  // The abandoned scrape finishes in the background and skips its work.
  ASSERT_TRUE(stub_->WaitUntil(
      [](const auto& c) { return c.skipped >= 1 && c.reported >= 1 && c.running == 0; }));
  EXPECT_EQ(stub_->counts().skipped, 1);
  EXPECT_EQ(stub_->counts().reported, 1);
  EXPECT_EQ(Scrape(h, patient_).status(), 200);
}

// Scrapes that come while a gathering runs share it, each answered in its
// own format. One whose limit passes gets 503 and is reported once; the
// others keep waiting, and the gathering goes on for them.
TEST_F(HandlerTest, ScrapesShareOneGathering) {
  stub_->Hold();
  auto h = Make(milliseconds(50));
  auto text = Send(h, patient_);
  ASSERT_TRUE(stub_->WaitUntil([](const auto& c) { return c.calls >= 1; }));
  HeaderList gzip_headers = patient_;
  gzip_headers.emplace_back("Accept-Encoding", "gzip");
  auto gzip = Send(h, gzip_headers);
  HeaderList proto_headers = patient_;
  proto_headers.emplace_back(
      "Accept",
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited");
  auto proto = Send(h, proto_headers);
  auto hurried = Send(h);  // the handler's own 50 ms
  ASSERT_TRUE(Answered(*hurried));
  EXPECT_EQ(hurried->status(), 503);
  EXPECT_EQ(hurried->body(), "Exceeded configured timeout of 50ms.\n");
  // Reported just after the 503 went out.
  ASSERT_TRUE(stub_->WaitUntil([](const auto& c) { return c.reported >= 1; }));
  EXPECT_EQ(stub_->counts().reported, 1);
  stub_->Release();
  ASSERT_TRUE(Answered(*text));
  ASSERT_TRUE(Answered(*gzip));
  ASSERT_TRUE(Answered(*proto));
  EXPECT_EQ(stub_->counts().calls, 1);
  EXPECT_EQ(stub_->counts().skipped, 0);
  EXPECT_EQ(text->status(), 200);
  EXPECT_EQ(text->body(), kTextBody);
  EXPECT_EQ(gzip->status(), 200);
  EXPECT_EQ(gzip->headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(proto->status(), 200);
  EXPECT_EQ(proto->headers().Get("Content-Type").substr(0, 31),
            "application/vnd.google.protobuf");
  // Nothing is kept: the next scrape starts a new gathering.
  EXPECT_EQ(Scrape(h, patient_).status(), 200);
  EXPECT_EQ(stub_->counts().calls, 2);
  EXPECT_EQ(stub_->counts().reported, 1);
}

// The scrapes that asked for one format and compression share its one
// encoding, and each gets it whole; the first of them leaving at its limit
// costs the others nothing.
TEST_F(HandlerTest, ScrapesOfOneVariantShareItsEncoding) {
  stub_->Hold();
  auto h = Make(milliseconds(50));
  // The first of the plain text ones. Its limit passes once the others
  // joined, as alone it would take the gathering with it.
  auto hurried = Send(h, {}, Timers::kByHand);
  ASSERT_TRUE(stub_->WaitUntil([](const auto& c) { return c.calls >= 1; }));
  HeaderList gzip_headers = patient_;
  gzip_headers.emplace_back("Accept-Encoding", "gzip");
  std::vector<std::unique_ptr<httpserver::testing::WaitingResponse>> text, gzip;
  for (int i = 0; i < 3; ++i) {
    text.push_back(Send(h, patient_));
    gzip.push_back(Send(h, gzip_headers));
  }
  hurried->FireTimers();
  ASSERT_TRUE(Answered(*hurried));
  EXPECT_EQ(hurried->status(), 503);
  stub_->Release();
  for (const auto* variant : {&text, &gzip}) {
    for (const auto& w : *variant) ASSERT_TRUE(Answered(*w));
  }
  // Not a copy each: the scrapes of a variant hold the same bytes.
  const auto bytes = [](const auto& w) { return &std::as_const(*w).body(); };
  for (const auto* variant : {&text, &gzip}) {
    for (const auto& w : *variant) EXPECT_EQ(bytes(w), bytes(variant->front()));
  }
  EXPECT_NE(bytes(text.front()), bytes(gzip.front()));
  for (const auto& w : text) {
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->body(), kTextBody);
  }
  for (const auto& w : gzip) {
    EXPECT_EQ(w->headers().Get("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(w->body()), kTextBody);
  }
  EXPECT_EQ(stub_->counts().calls, 1);
}

// A scrape whose client hangs up leaves its gathering at once and is not
// reported; the gathering goes on for the others, and is cancelled once
// nobody waits for it.
TEST_F(HandlerTest, ScrapesWhoseClientHangsUpLeaveTheGathering) {
  stub_->Hold();
  auto h = Make();
  auto gone = Send(h);
  ASSERT_TRUE(stub_->WaitUntil([](const auto& c) { return c.calls >= 1; }));
  auto stays = Send(h);
  EXPECT_TRUE(gone->HangUp());
  auto alone = Send(h);  // still joins: one scrape waits
  EXPECT_TRUE(alone->HangUp());
  stub_->Release();
  ASSERT_TRUE(Answered(*stays));
  EXPECT_EQ(stays->status(), 200);
  EXPECT_EQ(stays->body(), kTextBody);
  EXPECT_EQ(stub_->counts().calls, 1);
  EXPECT_EQ(stub_->counts().skipped, 0);

  stub_->Hold();
  auto last = Send(h);
  ASSERT_TRUE(stub_->WaitUntil([](const auto& c) { return c.calls >= 2; }));
  EXPECT_TRUE(last->HangUp());
  // The cancelled gathering is not joined: the next scrape starts its own.
  auto next = Send(h);
  ASSERT_TRUE(stub_->WaitUntil([](const auto& c) { return c.calls >= 3; }));
  stub_->Release();
  ASSERT_TRUE(Answered(*next));
  EXPECT_EQ(next->status(), 200);
  ASSERT_TRUE(
      stub_->WaitUntil([](const auto& c) { return c.skipped >= 1 && c.running == 0; }));
  EXPECT_EQ(stub_->counts().skipped, 1);  // the abandoned one, told by its stop token
  EXPECT_EQ(stub_->counts().calls, 3);
  EXPECT_EQ(stub_->counts().reported, 0);
}

// A gathering that throws answers every waiting scrape with the plain 500.
TEST_F(HandlerTest, AThrowingGatheringAnswers500) {
  stub_->set_throws(true);
  auto w = Scrape(Make());
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Internal Server Error\n");
  stub_->set_throws(false);
  EXPECT_EQ(Scrape(Make()).status(), 200);
}

// A pool with no thread to spare answers 503 at once, without gathering.
TEST_F(HandlerTest, BusyPoolAnswersAtOnce) {
  httpserver::WorkerPool none(0);
  HandlerOpts opts;
  opts.pool = &none;
  auto w = Scrape(HandlerFor(registry_, opts));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "Service Unavailable: every worker is busy\n");
  EXPECT_EQ(stub_->counts().calls, 0);
}

TEST_F(HandlerTest, UpstreamControlBytesAreEscaped) {
  stub_->set_failure("tovo manager query listZones failed: \x1b[31mred\r\n\xc2\x9b");
  auto w = Scrape(Make());
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "tovo manager query listZones failed: \\x1b[31mred\\r\\n\\u009b\n");
}

TEST(ScrapeLimitTest, Table) {
  const milliseconds ten = std::chrono::seconds(10);
  struct Row {
    const char* header;
    milliseconds want;
  };
  const std::vector<Row> rows = {
      {"", ten},
      {"10", ten},
      {"10.5", ten},
      {"12", milliseconds(11500)},
      {"15.25", milliseconds(14750)},
      {"120.5", milliseconds(120000)},
      {"3600", milliseconds(120000)},
      {"1e308", milliseconds(120000)},
      {"inf", ten},
      {"nan", ten},
      {"-30", ten},
      {"12s", ten},
      {" 12", ten},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    EXPECT_EQ(ScrapeLimit(row.header, ten), row.want);
  }
}

TEST(FormatDurationTest, Table) {
  EXPECT_EQ(FormatDuration(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace tovo_mg::metrics
