#pragma once

// The transport's transfer handles: a curl easy handle set up with every
// option of the client, the state its callbacks reach, and the texts of its
// failures. For the transport's own files alone (transport.cc and
// transport/): it holds libcurl's header.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tovo/answer/buffer.h"
#include "tovo/client_settings.h"
#include "tovo/query_control.h"
#include "tovo/transport.h"

namespace tovo_mg::tovo::transport::internal {

using Clock = std::chrono::steady_clock;

// Owned parts of a parsed URL.
struct UrlParts {
  std::string scheme, host, path;
  std::string port;  // as written; empty when none was given
  int port_number = 0;
};

// The parts of `url`, or nullopt with `why` set to libcurl's reason.
std::optional<UrlParts> ParseUrl(const std::string& url, std::string* why);
// "scheme://host[:port]/path".
std::string Describe(const UrlParts& p);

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

// Whether a transfer handle is added to its session's multi handle. Attach
// adds it; Detach, or the end of the attachment, removes it, so that however
// a transfer ends (done, failed, dropped, or left by an exception) its handle
// leaves the multi handle and the next request can add it again. Owned by
// one HandleState; not thread-safe.
class MultiAttachment {
 public:
  MultiAttachment() = default;
  MultiAttachment(const MultiAttachment&) = delete;
  MultiAttachment& operator=(const MultiAttachment&) = delete;
  ~MultiAttachment() { Detach(); }

  // Adds `easy` to `multi`; attached only when libcurl took it.
  CURLMcode Attach(CURLM* multi, CURL* easy) {
    Detach();
    const CURLMcode rc = curl_multi_add_handle(multi, easy);
    if (rc == CURLM_OK) {
      multi_ = multi;
      easy_ = easy;
    }
    return rc;
  }
  // Removes the handle if it is added; false when libcurl would not (the
  // multi handle can then not be trusted with another transfer).
  bool Detach() {
    if (multi_ == nullptr) return true;
    const CURLMcode rc = curl_multi_remove_handle(multi_, easy_);
    multi_ = nullptr;
    easy_ = nullptr;
    return rc == CURLM_OK;
  }
  bool attached() const { return multi_ != nullptr; }

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

// A curl transfer handle and the state its callbacks reach. Owned by one
// session, and used by the one request of that session that took it; never
// shared between threads. It lives as long as its session: a connection it
// opened stays in the session's cache and calls back into it when closed.
struct HandleState {
  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  ~HandleState() {
    attachment.Detach();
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
  MultiAttachment attachment;  // to the session's multi handle
  std::string url;             // of the current hop
  std::string where;           // "GET scheme://host[:port]/path" of the current hop
  int requests = 0;            // hops so far
  Clock::time_point deadline;
  AnswerBuffer* body = nullptr;
  const Transport::BodyListener* listener = nullptr;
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
  // Why a callback ended the transfer (an exception it caught, or the
  // listener's error); empty when none did.
  std::string failure;
};

// A handle with every option of `settings` set and its callbacks wired to
// its state, sharing `share`; null when libcurl cannot make one. An option
// libcurl refuses is noted in `check`.
std::unique_ptr<HandleState> NewHandle(const ClientSettings& settings, CURLSH* share,
                                       OptionCheck& check);

bool IsRedirect(long status);

// The error of a failed transfer, with anything of the query taken out of
// its text in case libcurl ever quotes the URL; Abandoned() once the
// transfer was stopped.
common::Error Cause(CURLcode rc, const HandleState& st);

}  // namespace tovo_mg::tovo::transport::internal
