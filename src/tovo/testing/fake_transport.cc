/*
 * Each batch turns a URL into a request, lets the test's manager decide the answer at once in
 * Start, and keeps it pending until Next picks it by arrival rank and feeds its body to the
 * caller's buffer and listener. Batches of one transport log what was sent and answered, and how
 * many requests are held, in one state under a mutex, which the test reads through the transport.
 * Start must come before Next, and a stop or a fruitless wait drops whatever is pending. ListBody
 * and ListPage build the JSON answers that a manager function can return.
 */
#include "tovo/testing/fake_transport.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <new>
#include <utility>

namespace tovo_mg::tovo::testing {
namespace {

// The -1 for a character that is no hex digit lets Decode tell a real escape from a stray percent
// sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded text decoded: "%XX" a byte, "+" a space.
std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte "/".
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      // A "%" without two hex digits after it stays as it is, so "100%" decodes to itself.
      out += text[i];
    }
  }
  return out;
}

FakeRequest Parse(const std::string& url) {
  FakeRequest r;
  const size_t q = url.find('?');
  if (q == std::string::npos) return r;
  std::string_view query(url);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // The text is split before it is decoded, so an encoded "&" or "=" stays inside its value. A
    // name without "=" gets "", and of a repeated name the last value wins.
    r.params[Decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  r.command = r.Param("command");
  return r;
}

// The whole text must be a number that fits: "", "-1", "12x" and an overflowing value all give
// `otherwise`.
size_t Number(std::string_view text, size_t otherwise) {
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : otherwise;
}

}  // namespace

std::string FakeRequest::Param(std::string_view name) const {
  const auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

int FakeRequest::page() const { return static_cast<int>(Number(Param("page"), 1)); }

// What the transport and its batches share: the batches may outlive
// nothing of it, and requests() may be read while a list runs.
struct FakeTransport::Shared {
  FakeManager manager;
  // Guards requests, answered and held. The manager is set before any batch exists and is called
  // without this lock, so one used by several batches at once must itself be thread-safe.
  mutable std::mutex mu;
  mutable std::condition_variable held_changed;
  std::vector<FakeRequest> requests;
  std::vector<size_t> answered;
  size_t held = 0;
};

// One batch's requests, answered when Next picks them. Owned by its
// caller; not thread-safe, but its stop token may be stopped from any
// thread.
class FakeTransport::FakeBatch final : public Transport::Batch {
 public:
  FakeBatch(std::shared_ptr<Shared> shared, std::stop_token stop,
            CollectionBudget* budget)
      : shared_(std::move(shared)), stop_(std::move(stop)), budget_(budget) {}

  ~FakeBatch() override { Unhold(); }

  common::Status Start(size_t tag, const std::string& url, AnswerBuffer* body,
                       const BodyListener* listener) override {
    // A request refused here is not recorded, so requests() does not show it.
    if (pending_.size() >= kMaxInFlight) {
      return common::Error("GET " + UrlForErrors(url) + ": too many requests at once");
    }
    FakeRequest request = Parse(url);
    request.in_flight = pending_.size() + 1;
    size_t index = 0;
    {
      std::lock_guard lock(shared_->mu);
      index = shared_->requests.size();
      shared_->requests.push_back(request);
    }
    // The answer is fixed now, though delivered later. `body` and `listener` are kept as bare
    // pointers and must live until the request is done or dropped.
    pending_.push_back(
        Pending{tag, url, body, listener, shared_->manager(request), index});
    return {};
  }

  common::Result<Done> Next() override {
    if (pending_.empty()) return common::Error("no request in flight");
    if (stop_.stop_requested()) return Drop();
    auto first = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->answer.held) continue;
      // The strict comparison keeps start order among equal ranks: arrivals 1, 0, 0 are delivered
      // second, third, first.
      if (first == pending_.end() || it->answer.arrival < first->answer.arrival)
        first = it;
    }
    if (first == pending_.end()) {
      // Everything in flight is held: wait for the stop, as a transfer
      // waits for an answer that never comes.
      {
        std::unique_lock lock(shared_->mu);
        // Held requests count only once nothing else is left to deliver, which is when AwaitHeld
        // can see them. Adding just the difference keeps a request from being counted twice.
        shared_->held += pending_.size() - counted_held_;
        counted_held_ = pending_.size();
        shared_->held_changed.notify_all();
      }
      // Bounded, so that a test that never stops the batch fails instead
      // of hanging.
      std::mutex mu;
      std::condition_variable_any woken;
      std::unique_lock lock(mu);
      // The mutex is a local one, so other batches and the test can use the shared state
      // meanwhile. The condition is never true: only the stop or the time limit ends the wait.
      woken.wait_for(lock, stop_, std::chrono::minutes(1), [] { return false; });
      if (!stop_.stop_requested()) {
        Drop();
        return common::Error("held for a minute and never stopped");
      }
      return Drop();
    }
    // Moved out before the erase, which invalidates `first`.
    Pending p = std::move(*first);
    pending_.erase(first);
    {
      std::lock_guard lock(shared_->mu);
      shared_->answered.push_back(p.index);
    }
    // A failure of this one request travels inside Done with its tag; an error of Next itself
    // concerns the whole batch.
    return Done{p.tag, Answer(p)};
  }

 private:
  struct Pending {
    size_t tag;
    std::string url;
    AnswerBuffer* body;
    const BodyListener* listener;
    FakeAnswer answer;
    size_t index;  // into the shared requests
  };

  common::Error Failed(const Pending& p, common::Error cause) const {
    return common::Error::Wrap("GET " + UrlForErrors(p.url) + ": ", std::move(cause));
  }

  // The body handed over as the real transport hands it: budget first,
  // then appended, then the listener told.
  common::Result<int> Answer(Pending& p) {
    const FakeAnswer& a = p.answer;
    if (!a.failure.empty()) return Failed(p, common::Error(a.failure));
    p.body->Clear();
    // At least 1, so that the loop always advances. An empty body runs no round, and its listener
    // is never called.
    const size_t piece =
        a.piece_bytes == 0 ? std::max<size_t>(a.body.size(), 1) : a.piece_bytes;
    for (size_t at = 0; at < a.body.size(); at += piece) {
      // Checked before every piece, so a stop made by the listener itself takes effect at the next
      // one.
      if (stop_.stop_requested()) return Abandoned();
      const std::string_view bytes = std::string_view(a.body).substr(at, piece);
      if (budget_ != nullptr &&
          budget_->answer_bytes.fetch_add(bytes.size()) + bytes.size() >
              kMaxCollectionAnswerBytes) {
        p.body->Release();
        return Failed(p, OverCollectionBudget());
      }
      try {
        // With pieces of 4 bytes and a mark of 6, the first ends at 4 and passes; the second ends
        // at 8 and throws before it is appended.
        if (a.out_of_memory_at != 0 && at + bytes.size() > a.out_of_memory_at) {
          throw std::bad_alloc();
        }
        if (!p.body->Append(bytes)) throw std::bad_alloc();
        if (p.listener != nullptr && *p.listener) {
          if (common::Status read = (*p.listener)(a.status, *p.body); !read.ok()) {
            p.body->Release();
            return Failed(p, common::Error(read.error().text()));
          }
        }
      } catch (...) {
        p.body->Release();
        return Failed(p, ListenerThrew());
      }
    }
    return a.status;
  }

  common::Error Drop() {
    Unhold();
    pending_.clear();
    return Abandoned();
  }

  // Takes back only what this batch added, so the destructor can call it after a Drop without
  // lowering the count again.
  void Unhold() {
    if (counted_held_ == 0) return;
    std::lock_guard lock(shared_->mu);
    shared_->held -= counted_held_;
    counted_held_ = 0;
  }

  std::shared_ptr<Shared> shared_;
  std::stop_token stop_;
  CollectionBudget* budget_;
  std::vector<Pending> pending_;
  size_t counted_held_ = 0;  // of pending_, counted in shared_->held
};

FakeTransport::FakeTransport(FakeManager manager) : shared_(std::make_shared<Shared>()) {
  shared_->manager = std::move(manager);
}

FakeTransport::~FakeTransport() = default;

std::unique_ptr<Transport::Batch> FakeTransport::NewBatch(std::stop_token stop,
                                                          CollectionBudget* budget) {
  // The batch shares ownership of the state.
  return std::make_unique<FakeBatch>(shared_, std::move(stop), budget);
}

std::vector<FakeRequest> FakeTransport::requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
}

std::vector<size_t> FakeTransport::answered() const {
  std::lock_guard lock(shared_->mu);
  return shared_->answered;
}

bool FakeTransport::AwaitHeld(size_t n) const {
  std::unique_lock lock(shared_->mu);
  // Counts held requests over all batches at this moment, not ever: a dropped batch takes its own
  // away.
  return shared_->held_changed.wait_for(lock, std::chrono::minutes(1),
                                        [&] { return shared_->held >= n; });
}

std::string ListBody(std::string_view command, std::string_view member,
                     const std::vector<std::string>& entries, size_t count) {
  std::string key;
  for (const char c : command)
    key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string body = "{\"" + key + "response\":{\"count\":" + std::to_string(count);
  // An empty list leaves the member out entirely: {"listzonesresponse":{"count":0}}.
  if (!entries.empty()) {
    body += ",\"" + std::string(member) + "\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) body += ',';
      body += entries[i];
    }
    body += ']';
  }
  return body + "}}";
}

FakeAnswer ListPage(const FakeRequest& request, std::string_view member,
                    const std::vector<std::string>& entries, size_t page_size) {
  const size_t size = Number(request.Param("pagesize"), page_size);
  // With 1200 entries and pages of 500, page 3 is entries 1000 to 1199. Page 4 would start at 1500
  // and is cut to 1200, an empty page whose count is still 1200. Pages below 1 are read as page 1.
  const size_t from = std::min(
      entries.size(), static_cast<size_t>(std::max(request.page(), 1) - 1) * size);
  const size_t to = std::min(entries.size(), from + size);
  const std::vector<std::string> page(entries.begin() + static_cast<ptrdiff_t>(from),
                                      entries.begin() + static_cast<ptrdiff_t>(to));
  FakeAnswer answer;
  answer.body = ListBody(request.command, member, page, entries.size());
  return answer;
}

}  // namespace tovo_mg::tovo::testing
