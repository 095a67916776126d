#include "tovo/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/lease_pool.h"
#include "tovo/transport/cookies.h"
#include "tovo/transport/session.h"

// The transport's parts: transport/handle.cc sets up a transfer handle and
// its callbacks, transport/cookies.cc bounds the cookie jar, and
// transport/batch.cc runs the requests of a batch. Here: the transport as a
// whole, its shared state and its sessions.

namespace tovo_mg::tovo {
namespace {

using transport::internal::HandleState;
using transport::internal::OptionCheck;
using transport::internal::Session;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpTransport::Impl::~Impl() {
  if (sessions) sessions->Clear();  // sessions go before the share they use
  if (share != nullptr) curl_share_cleanup(share);
}

// libcurl calls these two around every use of the share, from whichever
// thread runs a transfer: no exception may leave them, and they may not call
// libcurl back. Lock waits only as long as another transfer uses the same
// data, which libcurl holds for moments. A mutex's lock throws only for a
// fault of its use (a lock already held by this thread), and the share
// cannot go on unlocked, so the lock is then taken by trying.
void HttpTransport::Impl::Lock(CURL*, curl_lock_data data, curl_lock_access,
                               void* userp) noexcept {
  std::mutex& mu = static_cast<Impl*>(userp)->share_mu[data];
  try {
    mu.lock();
  } catch (...) {
    while (!mu.try_lock()) std::this_thread::yield();
  }
}

void HttpTransport::Impl::Unlock(CURL*, curl_lock_data data, void* userp) noexcept {
  static_cast<Impl*>(userp)->share_mu[data].unlock();
}

std::unique_ptr<Session> HttpTransport::Impl::NewSession(OptionCheck& check) const {
  auto s = std::make_unique<Session>();
  s->multi = NewMulti(check);
  if (s->multi == nullptr) return nullptr;
  return s;
}

CURLM* HttpTransport::Impl::NewMulti(OptionCheck& check) const {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    check.failed = "curl_multi_init failed";
    return nullptr;
  }
  // Every connection of a batch stays reusable while it runs: a cache
  // smaller than the transfers in flight closes and opens a connection
  // for nearly every page (25 times slower for 200 pages).
  const long cached = std::max<long>(
      1, std::min<long>(settings.max_idle_connections, static_cast<long>(kMaxInFlight)));
  TOVO_SETOPT(check, curl_multi_setopt, multi, CURLMOPT_MAXCONNECTS, cached);
  return multi;
}

// libcurl closes cached connections only when the cache overflows, so the
// multi handle is made anew.
void HttpTransport::Impl::Trim(Session& s) const {
  if (s.open_sockets <= settings.max_idle_connections_per_host && !s.broken) return;
  s.broken = false;
  curl_multi_cleanup(s.multi);
  OptionCheck ignored;  // checked once when the transport was made
  s.multi = NewMulti(ignored);
}

HttpTransport::HttpTransport(ClientSettings settings, ProxyEnvironment proxies)
    : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->settings = std::move(settings);
  impl_->proxies = std::move(proxies);
  impl_->sessions.emplace(size_t{1}, [impl = impl_.get()] {
    OptionCheck ignored;  // checked once when the transport was made
    return impl->NewSession(ignored);
  });
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) {
    impl_->share_failed = "curl_share_init failed";
    return;
  }
  OptionCheck check;
  CURLSH* sh = impl_->share;
  TOVO_SETOPT(check, curl_share_setopt, sh, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  TOVO_SETOPT(check, curl_share_setopt, sh, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  TOVO_SETOPT(check, curl_share_setopt, sh, CURLSHOPT_USERDATA,
              static_cast<void*>(impl_.get()));
  TOVO_SETOPT(check, curl_share_setopt, sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  TOVO_SETOPT(check, curl_share_setopt, sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  TOVO_SETOPT(check, curl_share_setopt, sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  impl_->share_failed = check.failed;
}

common::Result<std::unique_ptr<HttpTransport>> HttpTransport::Make(
    ClientSettings settings, ProxyEnvironment proxies) {
  std::unique_ptr<HttpTransport> t(
      new HttpTransport(std::move(settings), std::move(proxies)));
  OptionCheck check;
  check.failed = t->impl_->share_failed;
  if (check.failed.empty()) {
    // The first session and handle are made here, every option checked, and
    // kept for the first request.
    std::unique_ptr<Session> s = t->impl_->NewSession(check);
    std::unique_ptr<HandleState> h;
    if (s) h = t->impl_->NewHandle(check);
    if (check.failed.empty()) {
      s->free.push_back(s->Own(std::move(h)));
      // Handed back to the pool as if a batch had used it.
      common::LeasePool<Session>::Lease(&*t->impl_->sessions, std::move(s));
    }
  }
  if (!check.failed.empty()) {
    return common::Error("the HTTP client cannot be set up: libcurl refused " +
                         check.failed);
  }
  return t;
}

HttpTransport::~HttpTransport() = default;

size_t HttpTransport::IdleSessions() const { return impl_->sessions->idle(); }

std::string HttpTransport::CookieLines() const {
  return transport::internal::CookieLines(impl_->share);
}

}  // namespace tovo_mg::tovo
