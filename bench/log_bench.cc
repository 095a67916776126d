// Log entries per second through the real line layout and the real file
// writer (one write per entry), rotating every megabyte.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "logger/logfile/logfile.h"
#include "logger/logger.h"

namespace tovo_mg {
namespace {

// One writer shared by all benchmark threads, in a fresh directory.
struct Sink {
  std::string dir;
  std::shared_ptr<logfile::LogFile> file;
  std::unique_ptr<logger::Logger> log;
};

Sink* g_sink = nullptr;

void Setup(const benchmark::State&) {
  char tmpl[] = "/tmp/tovo-log-bench.XXXXXX";
  g_sink = new Sink();
  g_sink->dir = mkdtemp(tmpl);
  g_sink->file = std::make_shared<logfile::LogFile>();
  g_sink->file->filename = g_sink->dir + "/tovo-mg-exporter.log";
  g_sink->file->max_size = 1;  // rotate often: every megabyte
  g_sink->file->max_backups = 5;
  g_sink->log = std::make_unique<logger::Logger>(g_sink->file, false);
}

void Teardown(const benchmark::State&) {
  g_sink->log.reset();
  g_sink->file.reset();
  std::filesystem::remove_all(g_sink->dir);
  delete g_sink;
  g_sink = nullptr;
}

// The entry a refused client leaves: the most frequent one under attack.
void BM_ForbiddenEntry(benchmark::State& state) {
  for (auto _ : state) {
    g_sink->log->Error().Str("remoteAddress", "192.0.2.7:53124").Msg("Forbidden");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ForbiddenEntry)->Setup(Setup)->Teardown(Teardown)->Threads(1)->UseRealTime();
BENCHMARK(BM_ForbiddenEntry)->Setup(Setup)->Teardown(Teardown)->Threads(4)->UseRealTime();

// An entry with an attached error that needs quoting.
void BM_ErrorEntry(benchmark::State& state) {
  const common::Error err(
      "error listing zones: Get \"http://127.0.0.1:8080/client/api\": connection "
      "refused");
  for (auto _ : state) {
    g_sink->log->Error().Err(err).Msg("Failed to get all zones");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorEntry)->Setup(Setup)->Teardown(Teardown)->Threads(1)->UseRealTime();

}  // namespace
}  // namespace tovo_mg

BENCHMARK_MAIN();
