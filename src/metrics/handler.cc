#include "metrics/handler.h"

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/gzip.h"
#include "common/quote.h"
#include "httpserver/buffered_response.h"
#include "httpserver/worker_pool.h"
#include "metrics/negotiation.h"
#include "metrics/proto_format.h"
#include "metrics/text_format.h"

namespace tovo_mg::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// Longest part of an upstream error shown to the scraper; the log has it all.
constexpr size_t kMaxFailureText = 512;
// Freed memory the allocator may keep after a collection; past it, the rest
// goes back to the system (HandBackMemory).
constexpr size_t kKeptFreeBytes = size_t{4} << 20;
// The trim threshold while collecting: glibc's own highest.
constexpr int kTrimWhileCollecting = 64 << 20;
// A block whose free makes glibc look at its heap's top (past its 64 KiB
// consolidation threshold).
constexpr size_t kTrimProbeBytes = size_t{128} << 10;
// How long no new gathering may start before a worker hands its memory
// back: scrapes in quick succession reuse the pages of the last one instead
// of faulting them in again, and an exporter between scrapes keeps little.
constexpr std::chrono::milliseconds kIdleBeforeHandBack{1000};

// One scrape waiting for a gathering: what it asked for and where its answer
// goes. Shared by the gathering's worker and the scrape's timer.
struct Scrape {
  std::shared_ptr<httpserver::PendingAnswer> pending;
  Negotiated format;
  bool gzip = false;
  Clock::time_point came;
  // Stopped when the scrape's limit passes or its client hangs up; the
  // encoding it waits for stops once every scrape of its variant stopped.
  std::stop_source stop;
};

// One gathering and the scrapes that wait for it. Owned by the handler's
// state while it may be joined, by its worker and by the timers of its
// scrapes.
struct Gathering {
  explicit Gathering(std::string path) {
    request.path = std::move(path);
    context.stop = stop.get_token();
  }
  // Names the scrape that started it when the gathering throws.
  httpserver::Request request;
  // Stopped once no scrape waits any more.
  std::stop_source stop;
  CollectContext context;
  std::mutex mu;
  bool gathered = false;                         // guarded by mu
  std::vector<std::shared_ptr<Scrape>> waiting;  // guarded by mu
};

// What the handler keeps between scrapes: only the gathering in progress.
struct State {
  State(Registry& r, HandlerOpts o, httpserver::WorkerPool& p)
      : registry(r), opts(std::move(o)), pool(p) {}
  Registry& registry;
  const HandlerOpts opts;
  httpserver::WorkerPool& pool;
  std::mutex mu;
  // The gathering new scrapes join; gone once it gathered or was cancelled.
  std::shared_ptr<Gathering> current;  // guarded by mu
  // Gatherings started so far; a worker waiting to hand memory back is
  // woken by the next.
  uint64_t started = 0;  // guarded by mu
  std::condition_variable gathering_started;

  void Log(const std::string& context, const common::Error& err) const {
    if (opts.error_log) opts.error_log(context, err);
  }
};

// Sends the answer body family by family, through gzip when asked and
// ready. Owned by one scrape; not thread-safe.
class BodyWriter {
 public:
  BodyWriter(httpserver::ResponseWriter& w, bool gzip) : w_(w) {
    if (!gzip) return;
    auto writer = common::GzipWriter::New([this](std::string_view b) { return Send(b); });
    // Without a compressor the answer goes out plain, and says so.
    if (writer.ok()) gzip_ = std::move(writer).value();
  }
  bool compressed() const { return gzip_ != nullptr; }

  common::Status Write(std::string_view bytes) {
    return gzip_ ? gzip_->Write(bytes) : Send(bytes);
  }
  common::Status Finish() { return gzip_ ? gzip_->Finish() : common::Status(); }

 private:
  common::Status Send(std::string_view bytes) {
    if (bytes.empty() || w_.Write(bytes)) return {};
    return common::Error(
        "the answer can no longer be sent: the client was "
        "already answered after the time limit");
  }

  httpserver::ResponseWriter& w_;
  std::unique_ptr<common::GzipWriter> gzip_;
};

// Writes the answer of `gathered` in one format and compression into `w`.
// Stops without a word once `abandoned` says so: every scrape it was for was
// already answered.
void Encode(const State& state, const Gathered& gathered, const CollectContext& context,
            const Negotiated& neg, bool gzip, const std::function<bool()>& abandoned,
            httpserver::ResponseWriter& w) {
  if (context.failure) {
    std::string text = context.failure->text();
    if (text.size() > kMaxFailureText) text = text.substr(0, kMaxFailureText) + "...";
    // The manager's text may carry control bytes meant for a terminal.
    httpserver::ReplyError(w, common::Escape(text), 502);
    return;
  }
  BodyWriter body(w, gzip);
  w.Header().Set("Content-Type", neg.content_type);
  if (body.compressed()) w.Header().Set("Content-Encoding", "gzip");
  w.WriteHeader(200);
  std::string chunk;
  for (const auto& family : gathered.families) {
    if (abandoned()) return;
    chunk.clear();
    common::Status st;
    if (neg.format == Format::kText) {
      AppendTextFamily(chunk, family);
    } else {
      st = AppendProtoFamily(chunk, family, neg.format);
    }
    if (st.ok()) st = body.Write(chunk);
    if (!st.ok()) state.Log("error encoding and sending metric family:", st.error());
  }
  if (common::Status st = body.Finish(); !st.ok()) {
    state.Log("error encoding and sending metric family:", st.error());
  }
}

// Answers every scrape of `waiting` still owed an answer. Each variant they
// asked for (format and compression) is encoded once, in the order the
// scrapes came, and all its scrapes get those bytes; a variant whose scrapes
// all passed their limit is not encoded, or no further.
void AnswerAll(const State& state, const Gathered& gathered,
               const CollectContext& context,
               const std::vector<std::shared_ptr<Scrape>>& waiting) {
  std::vector<bool> taken(waiting.size());
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (taken[i]) continue;
    const Scrape& first = *waiting[i];
    std::vector<Scrape*> variant;
    for (size_t j = i; j < waiting.size(); ++j) {
      Scrape& s = *waiting[j];
      if (taken[j] || s.gzip != first.gzip ||
          s.format.content_type != first.format.content_type) {
        continue;
      }
      taken[j] = true;
      variant.push_back(&s);
    }
    auto abandoned = [&variant] {
      return std::all_of(variant.begin(), variant.end(),
                         [](const Scrape* s) { return s->stop.stop_requested(); });
    };
    if (abandoned()) continue;
    httpserver::BufferedResponse answer;
    if (first.format.format == Format::kText && !first.gzip) {
      answer.body().reserve(gathered.text_bytes);
    }
    Encode(state, gathered, context, first.format, first.gzip, abandoned, answer);
    // Every scrape of the variant is sent the same immutable bytes; one that
    // does not read holds a reference, not a copy.
    answer.Share();
    for (Scrape* s : variant) {
      if (!s->stop.stop_requested()) s->pending->Answer(answer);
    }
  }
}

// After a large collection the worker's allocator keeps the freed answers,
// folds and encodings for its next use; an idle exporter gives them back.
// glibc returns free blocks inside its heaps on malloc_trim, but the free
// top of a thread's heap only when a large free leaves it above the trim
// threshold, which on its own rises with the blocks freed. So the threshold
// is lowered for one probe's free, which trims the heap of this worker (the
// one that collected), and raised again so that the next collection does
// not trim its own heap as it goes. Setting it once fixes glibc's
// threshold for mapping blocks of their own at the value it reached.
//
// Under a sanitizer its own allocator owns the heap: glibc's is never set up
// and its trim functions would set it up from two workers at once.
void HandBackMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (mallinfo2().fordblks <= kKeptFreeBytes) return;
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  void* volatile probe = malloc(kTrimProbeBytes);
  free(probe);
  malloc_trim(0);
  mallopt(M_TRIM_THRESHOLD, kTrimWhileCollecting);
#endif
}

// Runs on a worker: gathers, then answers every scrape still waiting.
void GatherAndAnswer(State& state, const std::shared_ptr<Gathering>& g) {
  std::vector<std::shared_ptr<Scrape>> waiting;
  bool handed = false;
  auto hand_over = [&] {
    if (std::exchange(handed, true)) return;
    {
      std::lock_guard lock(g->mu);
      g->gathered = true;
      waiting.swap(g->waiting);
    }
    std::lock_guard lock(state.mu);
    if (state.current == g) state.current.reset();
  };
  try {
    Gathered gathered = state.registry.Gather(g->context);
    hand_over();
    // Cancelled: every scrape was answered at its limit and reported.
    if (g->stop.stop_requested()) return;
    if (!gathered.error.ok())
      state.Log("error gathering metrics:", gathered.error.error());
    AnswerAll(state, gathered, g->context, waiting);
  } catch (const std::exception& e) {
    httpserver::ReportHandlerFailure(g->request, e.what());
    hand_over();
    for (const auto& s : waiting) {
      httpserver::BufferedResponse failed;
      httpserver::ReplyError(failed, "Internal Server Error", 500);
      s->pending->Answer(std::move(failed));
    }
  }
}

void Run(State& state, const std::shared_ptr<Gathering>& g) {
  GatherAndAnswer(state, g);
  std::unique_lock lock(state.mu);
  const uint64_t seen = state.started;
  const bool busy = state.gathering_started.wait_for(
      lock, kIdleBeforeHandBack, [&] { return state.started != seen; });
  lock.unlock();
  if (!busy) HandBackMemory();
}

// The scrape leaves its gathering, which is cancelled when nobody is left.
// Runs on the server's I/O.
void Leave(Gathering& g, const std::shared_ptr<Scrape>& s) {
  s->stop.request_stop();
  std::lock_guard lock(g.mu);
  auto& w = g.waiting;
  w.erase(std::remove(w.begin(), w.end(), s), w.end());
  if (!g.gathered && w.empty()) g.stop.request_stop();
}

// The scrape's limit passed: it leaves its gathering and gets 503. Runs on
// the server's I/O.
void OnLimit(State& state, const std::shared_ptr<Gathering>& g,
             const std::shared_ptr<Scrape>& s, const std::string& message) {
  Leave(*g, s);
  httpserver::BufferedResponse late;
  late.WriteHeader(503);
  late.Write(message);
  // Only when the 503 is what the scraper gets: an answer finished in the
  // same instant went out instead.
  if (s->pending->Answer(std::move(late))) {
    state.registry.ReportAbandoned(
        g->context,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s->came));
  }
}

}  // namespace

std::string FormatDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  frac = std::string(3 - frac.size(), '0') + frac;
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

std::chrono::milliseconds ScrapeLimit(std::string_view scraper_timeout,
                                      std::chrono::milliseconds fallback) {
  double seconds = 0;
  const char* end = scraper_timeout.data() + scraper_timeout.size();
  const auto [at, ec] = std::from_chars(scraper_timeout.data(), end, seconds);
  if (ec != std::errc() || at != end || !std::isfinite(seconds)) return fallback;
  // Compared in seconds first: a huge value must not overflow the count.
  if (seconds >
      std::chrono::duration<double>(kMaxScrapeLimit + kScrapeLimitMargin).count()) {
    return kMaxScrapeLimit;
  }
  const auto own =
      std::chrono::milliseconds(std::llround(seconds * 1000)) - kScrapeLimitMargin;
  return std::max(own, fallback);
}

httpserver::Handler HandlerFor(Registry& registry, HandlerOpts opts) {
  httpserver::WorkerPool& pool =
      opts.pool != nullptr ? *opts.pool : httpserver::WorkerPool::Shared();
  auto state = std::make_shared<State>(registry, std::move(opts), pool);
  return [state](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    const Negotiated format = Negotiate(r.headers.Get("Accept"));
    const bool gzip = AcceptsGzip(r.headers.Get("Accept-Encoding"));
    std::shared_ptr<httpserver::PendingAnswer> pending = w.Defer();
    if (!pending) {
      // A writer that cannot wait: gathered here, without a limit.
      CollectContext context;
      const Gathered gathered = state->registry.Gather(context);
      if (!gathered.error.ok()) {
        state->Log("error gathering metrics:", gathered.error.error());
      }
      return Encode(
          *state, gathered, context, format, gzip, [] { return false; }, w);
    }
    const std::chrono::milliseconds limit = ScrapeLimit(
        r.headers.Get("X-Prometheus-Scrape-Timeout-Seconds"), state->opts.timeout);
    auto scrape = std::make_shared<Scrape>();
    scrape->pending = pending;
    scrape->format = format;
    scrape->gzip = gzip;
    scrape->came = Clock::now();

    std::shared_ptr<Gathering> g;
    {
      std::lock_guard lock(state->mu);
      if (state->current) {
        std::lock_guard glock(state->current->mu);
        if (!state->current->gathered && !state->current->stop.stop_requested()) {
          g = state->current;
          g->waiting.push_back(scrape);
        }
      }
      if (!g) {
        auto fresh = std::make_shared<Gathering>(r.path);
        fresh->waiting.push_back(scrape);
        if (!state->pool.TrySubmit([state, fresh] { Run(*state, fresh); })) {
          httpserver::BufferedResponse busy;
          httpserver::ReplyError(busy, "Service Unavailable: every worker is busy", 503);
          pending->Answer(std::move(busy));
          return;
        }
        state->current = g = std::move(fresh);
        ++state->started;
        state->gathering_started.notify_all();
      }
    }
    pending->After(limit,
                   [state, g, scrape,
                    message = "Exceeded configured timeout of " + FormatDuration(limit) +
                              ".\n"] { OnLimit(*state, g, scrape, message); });
    // A client that hung up is owed nothing, and is not reported either.
    pending->WhenGone([g, scrape] { Leave(*g, scrape); });
  };
}

}  // namespace tovo_mg::metrics
