#include "tovo/transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace tovo {
namespace {

using Clock = std::chrono::steady_clock;

// Answers beyond this size still grow the buffer, but a Content-Length
// header alone does not make us allocate more.
constexpr curl_off_t kMaxReserve = curl_off_t{1} << 30;

// libcurl's receive buffer. Its default (16 KiB) costs a read and a callback
// every 16 KiB, thirteen thousand for a 200 MB answer.
constexpr long kReceiveBuffer = 256L << 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owned parts of a parsed URL.
struct UrlParts {
  std::string scheme, host, path;
  std::string port;  // as written; empty when none was given
  int port_number = 0;
};

std::string TakePart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

std::optional<UrlParts> ParseUrl(const std::string& url, std::string* why) {
  CURLU* u = curl_url();
  if (u == nullptr) {
    *why = "out of memory";
    return std::nullopt;
  }
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    *why = curl_url_strerror(rc);
    curl_url_cleanup(u);
    return std::nullopt;
  }
  UrlParts p;
  p.scheme = TakePart(u, CURLUPART_SCHEME);
  p.host = TakePart(u, CURLUPART_HOST);
  p.port = TakePart(u, CURLUPART_PORT);
  p.path = TakePart(u, CURLUPART_PATH);
  const std::string port = TakePart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  for (const char c : port) {
    if (c < '0' || c > '9') break;
    p.port_number = p.port_number * 10 + (c - '0');
  }
  curl_url_cleanup(u);
  return p;
}

std::string Describe(const UrlParts& p) {
  std::string s = p.scheme + "://" + p.host;
  if (!p.port.empty()) s += ":" + p.port;
  return s + p.path;
}

// A curl handle and the state its callbacks reach. Owned by the pool, or by
// the one request that borrowed it; never shared between threads. The state
// lives as long as the handle, since libcurl may close a cached socket at any
// later time.
struct HandleState {
  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  // Closes the handle's connections; libcurl calls back into this object
  // while it does, so the cleanup comes before the members go.
  ~HandleState() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Sockets opened during the current transfer and still open.
  std::vector<curl_socket_t> sockets;

  // The current transfer.
  AnswerBuffer* body = nullptr;
  const HttpTransport::BodyListener* listener = nullptr;
  long status = 0;  // of the answer being received
  bool reserved = false;
  bool out_of_memory = false;
  bool tls_pending = false;  // an https hop whose handshake is not yet done
  std::optional<Clock::time_point> tcp_up;
  std::chrono::milliseconds tls_limit{0};
  bool tls_timed_out = false;
};

size_t OnWrite(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<HandleState*>(userp);
  const size_t len = size * n;
  if (!st->reserved) {
    // Headers are complete by the first piece of the body: size the buffer
    // once from Content-Length (the compressed size for gzip, a lower bound).
    st->reserved = true;
    if (curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &st->status) != CURLE_OK) {
      st->status = 0;
    }
    curl_off_t cl = -1;
    if (curl_easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) ==
            CURLE_OK &&
        cl > 0) {
      st->body->Reserve(static_cast<size_t>(std::min(cl, kMaxReserve)));
    }
  }
  if (!st->body->Append(std::string_view(data, len))) {
    st->out_of_memory = true;
    return 0;  // fails the transfer
  }
  if (st->listener != nullptr && *st->listener) {
    (*st->listener)(static_cast<int>(st->status), *st->body);
  }
  return len;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<HandleState*>(userp);
  if (!st->tls_pending) return 0;
  curl_off_t app = 0;
  if (curl_easy_getinfo(st->easy, CURLINFO_APPCONNECT_TIME_T, &app) == CURLE_OK &&
      app > 0) {
    st->tls_pending = false;
    return 0;
  }
  if (!st->tcp_up) {
    // libcurl reports the TCP connect time only after the handshake, so the
    // socket itself tells when the connection stands.
    for (const curl_socket_t fd : st->sockets) {
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        st->tcp_up = Clock::now();
        break;
      }
    }
    return 0;
  }
  if (Clock::now() - *st->tcp_up > st->tls_limit) {
    st->tls_timed_out = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

int OnSockopt(void* userp, curl_socket_t fd, curlsocktype) {
  static_cast<HandleState*>(userp)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int OnCloseSocket(void* userp, curl_socket_t fd) {
  auto& sockets = static_cast<HandleState*>(userp)->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  return close(fd);
}

}  // namespace

std::string UrlForErrors(const std::string& url) {
  std::string why;
  if (const std::optional<UrlParts> p = ParseUrl(url, &why)) return Describe(*p);
  std::string s = url.substr(0, url.find_first_of("?#"));
  const size_t scheme_end = s.find("://");
  const size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t at = s.find('@', authority);
  if (at != std::string::npos && s.find('/', authority) > at) {
    s.erase(authority, at + 1 - authority);
  }
  return s;
}

struct HttpTransport::Impl {
  ClientSettings settings;
  ProxyEnvironment proxies;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;

  mutable std::mutex pool_mu;
  std::vector<std::unique_ptr<HandleState>> idle;  // guarded by pool_mu

  ~Impl() {
    idle.clear();  // handles go before the share they use
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->share_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->share_mu[data].unlock();
  }

  std::unique_ptr<HandleState> NewHandle() {
    auto st = std::make_unique<HandleState>();
    st->easy = curl_easy_init();
    if (st->easy == nullptr) return nullptr;
    CURL* h = st->easy;
    const ClientSettings& s = settings;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, st->errbuf);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Redirects are followed in Get, hop by hop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine, no file
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(s.connect_timeout.count()));
    const long keepalive =
        std::max<long>(1, static_cast<long>(s.tcp_keepalive.count() / 1000));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keepalive);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keepalive);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(s.expect_continue_timeout.count()));
    // Each handle keeps its own connections; with at most
    // max_idle_connections_per_host handles idle, this keeps the total within
    // max_idle_connections.
    const long per_handle = std::max<long>(
        1, s.max_idle_connections / std::max(1, s.max_idle_connections_per_host));
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, per_handle);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(s.idle_connection_timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
    }
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, st.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, st.get());
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, st.get());
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, st.get());
    return st;
  }

  std::unique_ptr<HandleState> Acquire() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        std::unique_ptr<HandleState> st = std::move(idle.back());
        idle.pop_back();
        return st;
      }
    }
    return NewHandle();
  }

  void Return(std::unique_ptr<HandleState> st) {
    st->body = nullptr;
    st->listener = nullptr;
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (idle.size() <
          static_cast<size_t>(std::max(0, settings.max_idle_connections_per_host))) {
        idle.push_back(std::move(st));
        return;
      }
    }
    // `st` goes out of scope here, outside the lock, closing its connections.
  }
};

HttpTransport::HttpTransport(ClientSettings settings, ProxyEnvironment proxies)
    : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->settings = std::move(settings);
  impl_->proxies = std::move(proxies);
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpTransport::~HttpTransport() = default;

size_t HttpTransport::IdleHandles() const {
  std::lock_guard<std::mutex> lock(impl_->pool_mu);
  return impl_->idle.size();
}

namespace {

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// The text of a failed transfer, with anything of the query taken out in
// case libcurl ever quotes the URL.
std::string Cause(CURLcode rc, const HandleState& st, const std::string& url) {
  if (st.tls_timed_out) return "TLS handshake timeout";
  if (st.out_of_memory) return "out of memory reading the answer";
  std::string text =
      st.errbuf[0] != '\0' ? std::string(st.errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  const size_t q = url.find('?');
  if (q != std::string::npos && q + 1 < url.size()) {
    const std::string query = url.substr(q + 1);
    for (size_t at; (at = text.find(query)) != std::string::npos;) {
      text.replace(at, query.size(), "REDACTED");
    }
  }
  return text;
}

}  // namespace

common::Result<int> HttpTransport::Get(const std::string& url, AnswerBuffer& body,
                                       const BodyListener& listener) {
  const ClientSettings& s = impl_->settings;
  const Clock::time_point deadline = Clock::now() + s.request_timeout;
  // The handle goes back to the pool on every way out.
  struct Lease {
    Impl* impl;
    std::unique_ptr<HandleState> st;
    ~Lease() {
      if (st) impl->Return(std::move(st));
    }
  } lease{impl_.get(), impl_->Acquire()};
  HandleState* st = lease.st.get();
  if (st == nullptr) {
    return common::Error("GET " + UrlForErrors(url) + ": cannot create a curl handle");
  }
  CURL* h = st->easy;
  std::string current = url;
  for (int request = 1;; ++request) {
    body.Clear();
    std::string why;
    const std::optional<UrlParts> parts = ParseUrl(current, &why);
    if (!parts) {
      return common::Error("GET " + UrlForErrors(current) + ": invalid URL: " + why);
    }
    const std::string where = "GET " + Describe(*parts);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return common::Error(where + ": request time limit exceeded");
    }
    const std::string proxy =
        ProxyFor(impl_->proxies, parts->scheme, parts->host, parts->port_number);

    st->errbuf[0] = '\0';
    st->body = &body;
    st->listener = &listener;
    st->status = 0;
    st->reserved = false;
    st->out_of_memory = false;
    st->sockets.clear();
    st->tls_pending = parts->scheme == "https";
    st->tcp_up.reset();
    st->tls_limit = s.tls_handshake_timeout;
    st->tls_timed_out = false;
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    // Setting the proxy, even to none, keeps libcurl from reading the
    // environment by rules of its own.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

    const CURLcode rc = curl_easy_perform(h);
    st->body = nullptr;
    st->listener = nullptr;
    if (rc != CURLE_OK) {
      return common::Error(where + ": " + Cause(rc, *st, current));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (IsRedirect(status) &&
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      if (request >= s.max_requests) {
        return common::Error(where + ": stopped after " + std::to_string(s.max_requests) +
                             " redirects");
      }
      current = location;
      continue;
    }
    return static_cast<int>(status);
  }
}

}  // namespace tovo
