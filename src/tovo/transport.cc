#include "tovo/transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "common/lease_pool.h"

namespace tovo_mg::tovo {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's receive buffer. Its default (16 KiB) costs a read and a callback
// every 16 KiB, thirteen thousand for a 200 MB answer.
constexpr long kReceiveBuffer = 256L << 10;

// A body that grows past this without a Content-Length that foretold its
// size is given room up to kMaxAnswerBytes at once.
constexpr size_t kGrowToCapFrom = size_t{64} << 20;

// The most a body read while it arrives is given room for from its
// Content-Length: the listener drops what it read, so the body stays within
// a few windows unless the answer is of an unusual shape.
constexpr size_t kFedReserve = size_t{8} << 20;

// How long a batch waits for its sockets at most. A stopped token wakes the
// wait at once; this only bounds how late a missed wake-up is noticed.
constexpr int kPollMs = 100;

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

// The first libcurl option that could not be set, by name.
struct OptionCheck {
  std::string failed;

  void Note(CURLcode rc, const char* name) {
    if (rc != CURLE_OK && failed.empty()) {
      failed = std::string(name) + ": " + curl_easy_strerror(rc);
    }
  }
  void Note(CURLMcode rc, const char* name) {
    if (rc != CURLM_OK && failed.empty()) {
      failed = std::string(name) + ": " + curl_multi_strerror(rc);
    }
  }
  void Note(CURLSHcode rc, const char* name) {
    if (rc != CURLSHE_OK && failed.empty()) {
      failed = std::string(name) + ": " + curl_share_strerror(rc);
    }
  }
};

#define TOVO_SETOPT(check, fn, handle, option, value) \
  (check).Note(fn(handle, option, value), #option)

// A curl transfer handle and the state its callbacks reach. Owned by one
// session, and used by the one request of that session that took it; never
// shared between threads. It lives as long as its session: a connection it
// opened stays in the session's cache and calls back into it when closed.
struct HandleState {
  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  ~HandleState() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Sockets opened during the current transfer and still open.
  std::vector<curl_socket_t> sockets;
  // Sockets of the session's connections open now; the session's count.
  int* session_sockets = nullptr;

  // The current request.
  size_t tag = 0;
  bool active = false;  // added to the session's multi handle
  std::string url;      // of the current hop
  std::string where;    // "GET scheme://host[:port]/path" of the current hop
  int requests = 0;     // hops so far
  Clock::time_point deadline;
  AnswerBuffer* body = nullptr;
  const HttpTransport::BodyListener* listener = nullptr;
  long status = 0;                     // of the answer being received
  std::stop_token stop;                // of the batch
  CollectionBudget* budget = nullptr;  // of the batch; may be null
  bool stopped = false;
  bool over_budget = false;
  bool reserved = false;
  size_t received = 0;  // bytes of the body, after gzip decoding
  bool out_of_memory = false;
  bool too_large = false;
  bool tls_pending = false;  // an https hop whose handshake is not yet done
  std::optional<Clock::time_point> tcp_up;
  std::chrono::milliseconds tls_limit{0};
  bool tls_timed_out = false;
};

size_t OnWrite(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<HandleState*>(userp);
  const size_t len = size * n;
  // Also called for every piece libcurl inflates from a gzip body, so a
  // stopped scrape lets go of a bomb within one piece.
  if (st->stop.stop_requested()) {
    st->stopped = true;
    return 0;  // fails the transfer
  }
  if (st->budget != nullptr &&
      st->budget->answer_bytes.fetch_add(len) + len > kMaxCollectionAnswerBytes) {
    st->over_budget = true;
    st->body->Release();
    return 0;
  }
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
      // A body read while it arrives keeps only a few windows of it.
      const size_t most = st->listener != nullptr ? kFedReserve : kMaxAnswerBytes;
      st->body->Reserve(
          static_cast<size_t>(std::min<curl_off_t>(cl, static_cast<curl_off_t>(most))));
    }
  }
  // Counted apart from the body, which a listener may shorten.
  if (len > kMaxAnswerBytes - st->received) {
    st->too_large = true;
    st->body->Release();
    return 0;  // fails the transfer
  }
  if (st->body->size() >= kGrowToCapFrom &&
      st->body->size() + len + kAnswerPadding > st->body->allocated()) {
    // A large body of unknown length (gzip, chunked) gets room up to the
    // cap at once rather than being moved at every doubling; memory is
    // taken only as the bytes arrive.
    st->body->Reserve(kMaxAnswerBytes);
  }
  if (!st->body->Append(std::string_view(data, len))) {
    st->out_of_memory = true;
    return 0;
  }
  st->received += len;
  if (st->listener != nullptr && *st->listener) {
    (*st->listener)(static_cast<int>(st->status), *st->body);
  }
  return len;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<HandleState*>(userp);
  if (st->stop.stop_requested()) {
    st->stopped = true;
    return 1;  // aborts the transfer
  }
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
  auto* st = static_cast<HandleState*>(userp);
  st->sockets.push_back(fd);
  if (st->session_sockets != nullptr) ++*st->session_sockets;
  return CURL_SOCKOPT_OK;
}

int OnCloseSocket(void* userp, curl_socket_t fd) {
  auto* st = static_cast<HandleState*>(userp);
  auto& sockets = st->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  if (st->session_sockets != nullptr) --*st->session_sockets;
  return close(fd);
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// The text of a failed transfer, with anything of the query taken out in
// case libcurl ever quotes the URL.
std::string Cause(CURLcode rc, const HandleState& st) {
  if (st.stopped) return std::string(kAbandonedText);
  if (st.over_budget) {
    return "the answers of one scrape grew past " +
           std::to_string(kMaxCollectionAnswerBytes >> 20) +
           " MiB together (the budget of one collection) and were dropped";
  }
  if (st.tls_timed_out) return "TLS handshake timeout";
  if (st.too_large) {
    return "the answer grew past " + std::to_string(kMaxAnswerBytes >> 20) +
           " MiB and was dropped";
  }
  if (st.out_of_memory) return "out of memory reading the answer";
  std::string text =
      st.errbuf[0] != '\0' ? std::string(st.errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  const size_t q = st.url.find('?');
  if (q != std::string::npos && q + 1 < st.url.size()) {
    const std::string query = st.url.substr(q + 1);
    for (size_t at; (at = text.find(query)) != std::string::npos;) {
      text.replace(at, query.size(), "REDACTED");
    }
  }
  return text;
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

// A multi handle with its connection cache and the transfer handles made for
// it. Owned by the transport's idle list or by the one batch that borrowed
// it; not thread-safe.
struct Session {
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    for (const auto& h : handles) {
      if (h->active) curl_multi_remove_handle(multi, h->easy);
    }
    // The cached connections close here, calling back into the handles
    // that opened them, so those go after.
    if (multi != nullptr) curl_multi_cleanup(multi);
    handles.clear();
  }

  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<HandleState>> handles;
  std::vector<HandleState*> free;  // handles not taken by a request
  int open_sockets = 0;            // of its connections, in use or idle

  // Adds a handle made for this session.
  HandleState* Own(std::unique_ptr<HandleState> h) {
    h->session_sockets = &open_sockets;
    handles.push_back(std::move(h));
    return handles.back().get();
  }
};

struct HttpTransport::Impl {
  ClientSettings settings;
  ProxyEnvironment proxies;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;
  std::string share_failed;  // the first share option that could not be set

  // Set up once the settings are known.
  std::optional<common::LeasePool<Session>> sessions;

  std::mutex cookie_mu;
  uint64_t cookie_seq = 0;  // guarded by cookie_mu
  // When each cookie libcurl holds was first seen, by domain, path and name.
  std::unordered_map<std::string, uint64_t> cookie_seen;  // guarded by cookie_mu

  // Keeps the cookies within kMaxCookieBytes, the newest first, after a
  // transfer of `easy` may have set some.
  void CapCookies(CURL* easy) {
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
    struct Cookie {
      std::string line;  // libcurl's own line for it, as it takes it back
      std::string key;
      uint64_t seq;
    };
    std::vector<Cookie> cookies;
    size_t total = 0;
    std::lock_guard lock(cookie_mu);
    std::unordered_map<std::string, uint64_t> seen;
    for (const curl_slist* i = list; i != nullptr; i = i->next) {
      std::string line = i->data;
      // domain, tail match, path, secure, expires, name, value: tab-separated.
      std::string key;
      size_t field = 0;
      for (size_t at = 0, end; field < 6; at = end + 1, ++field) {
        end = line.find('\t', at);
        if (end == std::string::npos) end = line.size();
        if (field == 0 || field == 2 || field == 5)
          key.append(line, at, end - at) += '\t';
        if (end == line.size()) break;
      }
      const auto it = cookie_seen.find(key);
      const uint64_t seq = it != cookie_seen.end() ? it->second : ++cookie_seq;
      seen[key] = seq;
      total += line.size();
      cookies.push_back(Cookie{std::move(line), std::move(key), seq});
    }
    curl_slist_free_all(list);
    cookie_seen = std::move(seen);  // those libcurl let expire are forgotten
    if (total <= kMaxCookieBytes) return;
    std::sort(cookies.begin(), cookies.end(),
              [](const Cookie& a, const Cookie& b) { return a.seq > b.seq; });
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
    cookie_seen.clear();
    size_t kept = 0;
    for (const Cookie& c : cookies) {
      if (kept + c.line.size() > kMaxCookieBytes) break;
      kept += c.line.size();
      curl_easy_setopt(easy, CURLOPT_COOKIELIST, c.line.c_str());
      cookie_seen[c.key] = c.seq;
    }
  }

  ~Impl() {
    if (sessions) sessions->Clear();  // sessions go before the share they use
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->share_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->share_mu[data].unlock();
  }

  // A new session, or the first option that could not be set.
  std::unique_ptr<Session> NewSession(OptionCheck& check) const {
    auto s = std::make_unique<Session>();
    s->multi = NewMulti(check);
    if (s->multi == nullptr) return nullptr;
    return s;
  }

  CURLM* NewMulti(OptionCheck& check) const {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
      check.failed = "curl_multi_init failed";
      return nullptr;
    }
    // Every connection of a batch stays reusable while it runs: a cache
    // smaller than the transfers in flight closes and opens a connection
    // for nearly every page (25 times slower for 200 pages).
    const long cached = std::max<long>(
        1,
        std::min<long>(settings.max_idle_connections, static_cast<long>(kMaxInFlight)));
    TOVO_SETOPT(check, curl_multi_setopt, multi, CURLMOPT_MAXCONNECTS, cached);
    return multi;
  }

  // After a batch: a session that holds more connections than may stay
  // idle closes them all. libcurl closes cached connections only when the
  // cache overflows, so the multi handle is made anew.
  void Trim(Session& s) const {
    if (s.open_sockets <= settings.max_idle_connections_per_host) return;
    curl_multi_cleanup(s.multi);
    OptionCheck ignored;  // checked once when the transport was made
    s.multi = NewMulti(ignored);
  }

  std::unique_ptr<HandleState> NewHandle(OptionCheck& check) const {
    auto st = std::make_unique<HandleState>();
    st->easy = curl_easy_init();
    if (st->easy == nullptr) {
      check.failed = "curl_easy_init failed";
      return nullptr;
    }
    CURL* h = st->easy;
    const ClientSettings& s = settings;
    const auto set = [&](CURLoption option, const char* name, auto value) {
      check.Note(curl_easy_setopt(h, option, value), name);
    };
#define TOVO_EASY(option, value) set(option, #option, value)
    TOVO_EASY(CURLOPT_NOSIGNAL, 1L);
    TOVO_EASY(CURLOPT_ERRORBUFFER, st->errbuf);
    TOVO_EASY(CURLOPT_PRIVATE, static_cast<void*>(st.get()));
    TOVO_EASY(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    TOVO_EASY(CURLOPT_PROTOCOLS_STR, "http,https");
    TOVO_EASY(CURLOPT_HTTPGET, 1L);
    // Redirects are followed in the batch, hop by hop.
    TOVO_EASY(CURLOPT_FOLLOWLOCATION, 0L);
    TOVO_EASY(CURLOPT_PATH_AS_IS, 1L);
    TOVO_EASY(CURLOPT_ACCEPT_ENCODING, "gzip");
    TOVO_EASY(CURLOPT_SHARE, share);
    TOVO_EASY(CURLOPT_COOKIEFILE, "");  // cookie engine, no file
    TOVO_EASY(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    const long keepalive =
        std::max<long>(1, static_cast<long>(s.tcp_keepalive.count() / 1000));
    TOVO_EASY(CURLOPT_TCP_KEEPALIVE, 1L);
    TOVO_EASY(CURLOPT_TCP_KEEPIDLE, keepalive);
    TOVO_EASY(CURLOPT_TCP_KEEPINTVL, keepalive);
    TOVO_EASY(CURLOPT_EXPECT_100_TIMEOUT_MS,
              static_cast<long>(s.expect_continue_timeout.count()));
    TOVO_EASY(CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_connection_timeout.count()));
    TOVO_EASY(CURLOPT_SSL_VERIFYPEER, 1L);
    TOVO_EASY(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty()) TOVO_EASY(CURLOPT_CAINFO, s.ca_file.c_str());
    // The proxy rules are the client's own (ProxyFor, per hop): the proxy is
    // always set, even to none, and libcurl's own reading of no_proxy from
    // the environment is switched off.
    TOVO_EASY(CURLOPT_PROXY, "");
    TOVO_EASY(CURLOPT_NOPROXY, "");
    TOVO_EASY(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    TOVO_EASY(CURLOPT_WRITEFUNCTION, OnWrite);
    TOVO_EASY(CURLOPT_WRITEDATA, static_cast<void*>(st.get()));
    TOVO_EASY(CURLOPT_NOPROGRESS, 0L);
    TOVO_EASY(CURLOPT_XFERINFOFUNCTION, OnProgress);
    TOVO_EASY(CURLOPT_XFERINFODATA, static_cast<void*>(st.get()));
    TOVO_EASY(CURLOPT_SOCKOPTFUNCTION, OnSockopt);
    TOVO_EASY(CURLOPT_SOCKOPTDATA, static_cast<void*>(st.get()));
    TOVO_EASY(CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    TOVO_EASY(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(st.get()));
    TOVO_EASY(CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count()));
#undef TOVO_EASY
    return st;
  }
};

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

size_t HttpTransport::IdleHandles() const { return impl_->sessions->idle(); }

std::string HttpTransport::CookieLines() const {
  std::string out;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return out;
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    for (const curl_slist* i = list; i != nullptr; i = i->next) (out += i->data) += '\n';
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(easy);
  return out;
}

struct HttpTransport::Batch::Impl {
  HttpTransport::Impl& transport;
  common::LeasePool<Session>::Lease session;
  std::stop_token stop;
  CollectionBudget* budget;
  size_t in_flight = 0;
  std::deque<Done> ready;  // finished, not yet handed out by Next
  // Wakes a waiting Next when the token is stopped; goes before the session.
  std::optional<std::stop_callback<std::function<void()>>> wake;

  Impl(HttpTransport::Impl& t, std::stop_token s, CollectionBudget* b)
      : transport(t), session(t.sessions->Acquire()), stop(std::move(s)), budget(b) {
    if (session && session->multi != nullptr) {
      wake.emplace(stop, std::function<void()>(
                             [multi = session->multi] { curl_multi_wakeup(multi); }));
    }
  }
  ~Impl() {
    wake.reset();
    // The session goes back to the pool with nothing in flight.
    if (session) {
      DropAll();
      transport.Trim(*session);
    }
  }

  void DropAll() {
    for (const auto& h : session->handles) {
      if (!h->active) continue;
      curl_multi_remove_handle(session->multi, h->easy);
      Release(*h);
    }
    in_flight = 0;
  }

  void Release(HandleState& st) {
    st.active = false;
    st.body = nullptr;
    st.listener = nullptr;
    session->free.push_back(&st);
  }

  // Sends the current hop of `st`; an error when it cannot be sent.
  common::Status Launch(HandleState& st) {
    st.body->Clear();
    std::string why;
    const std::optional<UrlParts> parts = ParseUrl(st.url, &why);
    if (!parts) {
      return common::Error("GET " + UrlForErrors(st.url) + ": invalid URL: " + why);
    }
    st.where = "GET " + Describe(*parts);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(st.deadline - Clock::now());
    if (left.count() <= 0) {
      return common::Error(st.where + ": request time limit exceeded");
    }
    const std::string proxy =
        ProxyFor(transport.proxies, parts->scheme, parts->host, parts->port_number);
    ++st.requests;
    st.errbuf[0] = '\0';
    st.status = 0;
    st.stopped = false;
    st.over_budget = false;
    st.reserved = false;
    st.received = 0;
    st.out_of_memory = false;
    st.too_large = false;
    st.sockets.clear();
    st.tls_pending = parts->scheme == "https";
    st.tcp_up.reset();
    st.tls_limit = transport.settings.tls_handshake_timeout;
    st.tls_timed_out = false;
    OptionCheck check;
    TOVO_SETOPT(check, curl_easy_setopt, st.easy, CURLOPT_URL, st.url.c_str());
    TOVO_SETOPT(check, curl_easy_setopt, st.easy, CURLOPT_PROXY, proxy.c_str());
    TOVO_SETOPT(check, curl_easy_setopt, st.easy, CURLOPT_TIMEOUT_MS,
                static_cast<long>(left.count()));
    check.Note(curl_multi_add_handle(session->multi, st.easy), "curl_multi_add_handle");
    if (!check.failed.empty()) return common::Error(st.where + ": " + check.failed);
    st.active = true;
    return {};
  }

  // The request of `st` ends with `status`.
  void Finish(HandleState& st, common::Result<int> status) {
    ready.push_back(Done{st.tag, std::move(status)});
    Release(st);
    --in_flight;
  }

  void OnDone(HandleState& st, CURLcode rc) {
    curl_multi_remove_handle(session->multi, st.easy);
    st.active = false;
    transport.CapCookies(st.easy);
    if (rc != CURLE_OK) {
      return Finish(st, common::Error(st.where + ": " + Cause(rc, st)));
    }
    long status = 0;
    curl_easy_getinfo(st.easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (IsRedirect(status) &&
        curl_easy_getinfo(st.easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      if (st.requests >= transport.settings.max_requests) {
        return Finish(st, common::Error(st.where + ": stopped after " +
                                        std::to_string(transport.settings.max_requests) +
                                        " redirects"));
      }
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
  ++b.in_flight;
  if (common::Status launched = b.Launch(*st); !launched.ok()) {
    b.Finish(*st, launched.error());
  }
  return {};
}

common::Result<HttpTransport::Batch::Done> HttpTransport::Batch::Next() {
  Impl& b = *impl_;
  for (;;) {
    if (!b.ready.empty()) {
      Done d = std::move(b.ready.front());
      b.ready.pop_front();
      return d;
    }
    if (b.in_flight == 0) return common::Error("no request in flight");
    if (b.stop.stop_requested()) {
      b.DropAll();
      return common::Error(std::string(kAbandonedText));
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(b.session->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(b.session->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      b.OnDone(*static_cast<HandleState*>(priv), msg->data.result);
    }
    if (!b.ready.empty()) continue;
    if (mc == CURLM_OK) {
      mc = curl_multi_poll(b.session->multi, nullptr, 0, kPollMs, nullptr);
    }
    if (mc != CURLM_OK) {
      const std::string why = curl_multi_strerror(mc);
      for (const auto& h : b.session->handles) {
        if (!h->active) continue;
        curl_multi_remove_handle(b.session->multi, h->easy);
        b.Finish(*h, common::Error(h->where + ": " + why));
      }
    }
  }
}

}  // namespace tovo_mg::tovo
