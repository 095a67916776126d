/*
 * Runs GET requests side by side over one curl multi handle, whose session is leased for the
 * batch's life. Start takes a free handle and Launch adds it to the multi handle. Next then drives
 * the transfers, and for each one that ends, OnDone either launches the next redirect hop on the
 * same handle or queues the result through Finish. Results leave Next one at a time, in the order
 * the requests ended, so the caller matches them by tag. Transfers advance only inside Next, which
 * has to be called until the results are in.
 */
#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "tovo/transport.h"
#include "tovo/transport/handle.h"
#include "tovo/transport/session.h"

namespace tovo_mg::tovo {
namespace {

using transport::internal::Cause;
using transport::internal::Clock;
using transport::internal::Describe;
using transport::internal::HandleState;
using transport::internal::IsRedirect;
using transport::internal::OptionCheck;
using transport::internal::ParseUrl;
using transport::internal::Session;
using transport::internal::UrlParts;

// How long a batch waits for its sockets at most. A stopped token wakes the
// wait at once; this only bounds how late a missed wake-up is noticed.
constexpr int kPollMs = 100;

}  // namespace

struct HttpTransport::Batch::Impl {
  HttpTransport::Impl& transport;
  common::LeasePool<Session>::Lease session;
  std::stop_token stop;
  CollectionBudget* budget;
  // Counts requests, not hops: following a redirect leaves it unchanged. Results waiting in
  // `ready` are no longer counted.
  size_t in_flight = 0;
  std::deque<Done> ready;  // finished, not yet handed out by Next
  // Wakes a waiting Next when the token is stopped; goes before the session.
  std::optional<std::stop_callback<std::function<void()>>> wake;

  Impl(HttpTransport::Impl& t, std::stop_token s, CollectionBudget* b)
      : transport(t), session(t.sessions->Acquire()), stop(std::move(s)), budget(b) {
    // Without a usable session the batch is still built, and Start reports the error.
    if (session && session->multi != nullptr) {
      wake.emplace(stop, std::function<void()>(
                             [multi = session->multi] { curl_multi_wakeup(multi); }));
    }
  }
  ~Impl() {
    // Destroying the stop callback waits for one already running on another thread, so no wake-up
    // can reach the multi handle once another batch may have leased it.
    wake.reset();
    // The session goes back to the pool with nothing in flight.
    if (session) {
      DropAll();
      transport.Trim(*session);
    }
  }

  void DropAll() {
    for (const auto& h : session->handles) {
      if (!h->attachment.attached()) continue;
      Detach(*h);
      Release(*h);
    }
    // Each request in flight has its handle attached between calls, so the loop above has dropped
    // them all. Results already in `ready` stay.
    in_flight = 0;
  }

  // Takes the handle out of the multi handle; one libcurl would not let go
  // of leaves the session broken, to be made anew before it serves again.
  void Detach(HandleState& st) {
    if (!st.attachment.Detach()) session->broken = true;
  }

  void Release(HandleState& st) {
    // The caller's buffer and listener are held as plain pointers, so both must outlive the
    // request; an idle handle forgets them.
    st.body = nullptr;
    st.listener = nullptr;
    session->free.push_back(&st);
  }

  // Sends the current hop of `st`; an error when it cannot be sent.
  common::Status Launch(HandleState& st) {
    // A redirect's own body is discarded here, so the caller's buffer ends up with the last hop's
    // answer alone.
    st.body->Clear();
    std::string why;
    const std::optional<UrlParts> parts = ParseUrl(st.url, &why);
    if (!parts) {
      return common::Error("GET " + UrlForErrors(st.url) + ": invalid URL: " + why);
    }
    st.where = "GET " + Describe(*parts);
    // The deadline is set once in Start and shared by all hops: with a limit of 10 s and 4 s spent
    // on the first hop, the second gets about 6000 ms. Less than a millisecond left rounds to 0,
    // which libcurl would take as no limit, hence the check.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(st.deadline - Clock::now());
    if (left.count() <= 0) {
      return common::Error(st.where + ": request time limit exceeded");
    }
    // Chosen anew for each hop, because a redirect may lead to another scheme, host or port.
    const std::string proxy =
        ProxyFor(transport.proxies, parts->scheme, parts->host, parts->port_number);
    ++st.requests;
    // Cause looks at these flags before libcurl's own text, so one left over from an earlier hop
    // or request would give the wrong reason.
    st.errbuf[0] = '\0';
    st.status = 0;
    st.stopped = false;
    st.over_budget = false;
    st.reserved = false;
    st.received = 0;
    st.out_of_memory = false;
    st.too_large = false;
    // Sockets kept open from an earlier transfer must not count as this hop's connection, or the
    // TLS handshake clock would start too early.
    st.sockets.clear();
    st.tls_pending = parts->scheme == "https";
    st.tcp_up.reset();
    st.tls_limit = transport.settings.tls_handshake_timeout;
    st.tls_timed_out = false;
    st.failure.clear();
    OptionCheck check;
    TOVO_SETOPT(check, curl_easy_setopt, st.easy, CURLOPT_URL, st.url.c_str());
    TOVO_SETOPT(check, curl_easy_setopt, st.easy, CURLOPT_PROXY, proxy.c_str());
    TOVO_SETOPT(check, curl_easy_setopt, st.easy, CURLOPT_TIMEOUT_MS,
                static_cast<long>(left.count()));
    if (!check.failed.empty()) return common::Error(st.where + ": " + check.failed);
    check.Note(st.attachment.Attach(session->multi, st.easy), "curl_multi_add_handle");
    if (!check.failed.empty()) return common::Error(st.where + ": " + check.failed);
    return {};
  }

  // The request of `st` ends with `status`.
  void Finish(HandleState& st, common::Result<int> status) {
    ready.push_back(Done{st.tag, std::move(status)});
    Release(st);
    --in_flight;
  }

  void OnDone(HandleState& st, CURLcode rc) {
    Detach(st);
    // Runs after failed transfers and redirects too, since either may have brought cookies.
    transport.cookies.Cap(st.easy);
    if (rc != CURLE_OK) {
      return Finish(st, common::Error::Wrap(st.where + ": ", Cause(rc, st)));
    }
    long status = 0;
    curl_easy_getinfo(st.easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (IsRedirect(status) &&
        curl_easy_getinfo(st.easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      // With max_requests at 3, the first request and two redirects are sent; a third redirect
      // ends the request with an error.
      if (st.requests >= transport.settings.max_requests) {
        return Finish(st, common::Error(st.where + ": stopped after " +
                                        std::to_string(transport.settings.max_requests) +
                                        " redirects"));
      }
      // `location` points to memory libcurl owns, so it is copied before the handle is set up
      // again.
      st.url = location;
      if (common::Status launched = Launch(st); !launched.ok()) {
        return Finish(st, launched.error());
      }
      return;
    }
    Finish(st, static_cast<int>(status));
  }
};

HttpTransport::Batch::Batch(HttpTransport& transport, std::stop_token stop,
                            CollectionBudget* budget)
    : impl_(std::make_unique<Impl>(*transport.impl_, std::move(stop), budget)) {}

HttpTransport::Batch::~Batch() = default;

std::unique_ptr<Transport::Batch> HttpTransport::NewBatch(std::stop_token stop,
                                                          CollectionBudget* budget) {
  return std::make_unique<Batch>(*this, std::move(stop), budget);
}

size_t HttpTransport::Batch::in_flight() const { return impl_->in_flight; }

common::Status HttpTransport::Batch::Start(size_t tag, const std::string& url,
                                           AnswerBuffer* body,
                                           const BodyListener* listener) {
  Impl& b = *impl_;
  if (!b.session || b.session->multi == nullptr) {
    return common::Error("GET " + UrlForErrors(url) + ": cannot create a curl handle");
  }
  if (b.in_flight >= kMaxInFlight) {
    return common::Error("GET " + UrlForErrors(url) + ": too many requests at once");
  }
  HandleState* st = nullptr;
  if (!b.session->free.empty()) {
    st = b.session->free.back();
    b.session->free.pop_back();
  } else {
    OptionCheck ignored;  // checked once when the transport was made
    std::unique_ptr<HandleState> h = b.transport.NewHandle(ignored);
    if (!h) {
      return common::Error("GET " + UrlForErrors(url) + ": cannot create a curl handle");
    }
    st = b.session->Own(std::move(h));
  }
  st->tag = tag;
  st->url = url;
  st->requests = 0;
  st->deadline = Clock::now() + b.transport.settings.request_timeout;
  st->body = body;
  st->listener = listener;
  st->stop = b.stop;
  st->budget = b.budget;
  // Counted before Launch, because Finish takes it off again. A failed launch is not returned
  // here: it comes out of Next as the result for this tag.
  ++b.in_flight;
  if (common::Status launched = b.Launch(*st); !launched.ok()) {
    b.Finish(*st, launched.error());
  }
  return {};
}

common::Result<Transport::Done> HttpTransport::Batch::Next() {
  Impl& b = *impl_;
  for (;;) {
    // Finished results go out first, even after a stop.
    if (!b.ready.empty()) {
      Done d = std::move(b.ready.front());
      b.ready.pop_front();
      return d;
    }
    if (b.in_flight == 0) return common::Error("no request in flight");
    if (b.stop.stop_requested()) {
      // Dropped requests get no result of their own; Abandoned stands for all of them, and a later
      // call finds nothing in flight.
      b.DropAll();
      return Abandoned();
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(b.session->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(b.session->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      // OnDone gets the result code by value, as removing the handle invalidates `msg`.
      b.OnDone(*static_cast<HandleState*>(priv), msg->data.result);
    }
    if (!b.ready.empty()) continue;
    if (mc == CURLM_OK) {
      mc = curl_multi_poll(b.session->multi, nullptr, 0, kPollMs, nullptr);
    }
    if (mc != CURLM_OK) {
      const std::string why = curl_multi_strerror(mc);
      // An error of the multi handle fails every attached transfer. Each gets a queued result, so
      // the loop returns one next time round instead of retrying.
      for (const auto& h : b.session->handles) {
        if (!h->attachment.attached()) continue;
        b.Detach(*h);
        b.Finish(*h, common::Error(h->where + ": " + why));
      }
    }
  }
}

}  // namespace tovo_mg::tovo
