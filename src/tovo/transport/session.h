#pragma once

// The transport's sessions and the state all of them share. For the
// transport's own files alone (transport.cc and transport/batch.cc): it
// holds libcurl's header.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/lease_pool.h"
#include "tovo/client_settings.h"
#include "tovo/proxy.h"
#include "tovo/transport.h"
#include "tovo/transport/cookies.h"
#include "tovo/transport/handle.h"

namespace tovo_mg::tovo {
namespace transport::internal {

// A multi handle with its connection cache and the transfer handles made for
// it. Owned by the transport's idle list or by the one batch that borrowed
// it; not thread-safe.
struct Session {
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    for (const auto& h : handles) h->attachment.Detach();
    // The cached connections close here, calling back into the handles
    // that opened them, so those go after.
    if (multi != nullptr) curl_multi_cleanup(multi);
    handles.clear();
  }

  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<HandleState>> handles;
  std::vector<HandleState*> free;  // handles not taken by a request
  int open_sockets = 0;            // of its connections, in use or idle
  // A handle could not be removed from the multi handle, which is then
  // made anew before the session serves again.
  bool broken = false;

  // Adds a handle made for this session.
  HandleState* Own(std::unique_ptr<HandleState> h) {
    h->session_sockets = &open_sockets;
    handles.push_back(std::move(h));
    return handles.back().get();
  }
};

}  // namespace transport::internal

// Owned by the HttpTransport; its sessions are lent to one batch at a time
// through the pool, and the share and the cookie bound lock for themselves.
struct HttpTransport::Impl {
  using Session = transport::internal::Session;
  using HandleState = transport::internal::HandleState;
  using OptionCheck = transport::internal::OptionCheck;

  ClientSettings settings;
  ProxyEnvironment proxies;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;
  std::string share_failed;  // the first share option that could not be set

  // Set up once the settings are known.
  std::optional<common::LeasePool<Session>> sessions;

  transport::internal::CookieBound cookies;

  ~Impl();

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) noexcept;
  static void Unlock(CURL*, curl_lock_data data, void* userp) noexcept;

  // A new session, or the first option that could not be set.
  std::unique_ptr<Session> NewSession(OptionCheck& check) const;
  CURLM* NewMulti(OptionCheck& check) const;
  // After a batch: a session that holds more connections than may stay
  // idle closes them all, and a broken one gets a new multi handle.
  void Trim(Session& s) const;
  std::unique_ptr<HandleState> NewHandle(OptionCheck& check) const {
    return transport::internal::NewHandle(settings, share, check);
  }
};

}  // namespace tovo_mg::tovo
