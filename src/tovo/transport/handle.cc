#include "tovo/transport/handle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

namespace tovo_mg::tovo {
namespace transport::internal {
namespace {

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

std::string TakePart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

// OnWrite's work: one piece of the body taken, or 0 to end the transfer.
size_t Write(char* data, size_t len, HandleState* st) {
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
    const common::Status read = (*st->listener)(static_cast<int>(st->status), *st->body);
    if (!read.ok()) {
      // The listener read enough to know the answer fails: the rest is not
      // received.
      st->failure = read.error().text();
      st->body->Release();
      return 0;
    }
  }
  return len;
}

// libcurl calls this with each piece of a body (after inflating gzip), from
// inside curl_multi_perform: no exception may leave it (unwinding through
// libcurl's frames would leave the multi handle unusable), it may not call
// the multi handle back, and it may not block on a lock or I/O (every other
// transfer of the batch stands still while it runs; the folds it runs only
// compute).
size_t OnWrite(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<HandleState*>(userp);
  try {
    return Write(data, size * n, st);
  } catch (...) {
    // A fold that ran out of memory, say: this transfer fails with the
    // cause, and the multi handle stays sound for the next one.
    st->body->Release();
    try {
      st->failure = ListenerThrew().text();
    } catch (...) {
      st->out_of_memory = true;  // not even the text could be had
    }
    return 0;
  }
}

// libcurl calls this about once a second and after each piece, from inside
// curl_multi_perform: it may not throw, block or call the multi handle back.
// Nothing in it throws, and getpeername on the transfer's own sockets does
// not wait.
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

// libcurl calls this for each socket it opens, from inside
// curl_multi_perform: it may not throw, block or call the multi handle back.
// A socket that cannot be noted (no memory for the list) is refused, and the
// connection fails.
int OnSockopt(void* userp, curl_socket_t fd, curlsocktype) {
  auto* st = static_cast<HandleState*>(userp);
  try {
    st->sockets.push_back(fd);
  } catch (...) {
    st->out_of_memory = true;  // push_back throws nothing else
    return CURL_SOCKOPT_ERROR;
  }
  if (st->session_sockets != nullptr) ++*st->session_sockets;
  return CURL_SOCKOPT_OK;
}

// libcurl calls this for each socket it closes, from inside
// curl_multi_perform or the cleanup of a multi or easy handle: it may not
// throw or call the multi handle back, and close returns at once (no socket
// lingers). Nothing in it throws.
int OnCloseSocket(void* userp, curl_socket_t fd) {
  auto* st = static_cast<HandleState*>(userp);
  auto& sockets = st->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  if (st->session_sockets != nullptr) --*st->session_sockets;
  return close(fd);
}

}  // namespace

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

std::unique_ptr<HandleState> NewHandle(const ClientSettings& s, CURLSH* share,
                                       OptionCheck& check) {
  auto st = std::make_unique<HandleState>();
  st->easy = curl_easy_init();
  if (st->easy == nullptr) {
    check.failed = "curl_easy_init failed";
    return nullptr;
  }
  CURL* h = st->easy;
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

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

common::Error Cause(CURLcode rc, const HandleState& st) {
  if (st.stopped) return Abandoned();
  if (st.over_budget) return OverCollectionBudget();
  if (st.tls_timed_out) return common::Error("TLS handshake timeout");
  if (!st.failure.empty()) return common::Error(st.failure);
  if (st.too_large) {
    return common::Error("the answer grew past " + std::to_string(kMaxAnswerBytes >> 20) +
                         " MiB and was dropped");
  }
  if (st.out_of_memory) return common::Error(std::string(kOutOfMemoryText));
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
  return common::Error(std::move(text));
}

}  // namespace transport::internal

common::Error OverCollectionBudget() {
  return common::Error("the answers of one scrape grew past " +
                       std::to_string(kMaxCollectionAnswerBytes >> 20) +
                       " MiB together (the budget of one collection) and were dropped");
}

common::Error ListenerThrew() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return common::Error(std::string(kOutOfMemoryText));
  } catch (const std::exception& e) {
    return common::Error(std::string("reading the answer failed: ") + e.what());
  } catch (...) {
    return common::Error("reading the answer failed: an unknown exception");
  }
}

std::string UrlForErrors(const std::string& url) {
  using transport::internal::ParseUrl, transport::internal::UrlParts;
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

}  // namespace tovo_mg::tovo
