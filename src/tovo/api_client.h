#pragma once

// The manager's API: signed list commands, their answers read and folded,
// the pages of a long list fetched one after another.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tovo/answer.h"
#include "tovo/client_settings.h"
#include "tovo/entries.h"
#include "tovo/signing.h"
#include "tovo/transport.h"

namespace tovo {

// The one client of the manager's API, created at start-up and kept until the
// process ends. Safe to call from several threads: each call signs, sends and
// reads on its own, with a curl handle and an answer reader borrowed from
// pools; connections and cookies are shared under the transport's locks.
class ApiClient {
 public:
  // Stores the three texts as given; validates nothing and contacts nobody.
  ApiClient(std::string base_url, std::string access_key,
            std::string secret_key, ClientSettings settings = {},
            ProxyEnvironment proxies = ProxyEnvironment::FromProcess());
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Sends `command` with `params` and hands every entry of its list to `sink`.
  // When the answer's count is larger than the entries it held (a stock
  // manager sends 500 a page), the following pages are fetched with "page"
  // and "pagesize" (the size of the first page) until count entries are in,
  // a page comes back empty, or a page repeats the first entry of an earlier
  // one (a manager that ignores paging); a manager that answers in one piece
  // sees exactly one request. On an error, entries already handed over are to
  // be dropped by the caller. Error texts never hold the secret key, the
  // signature or the signed query.
  template <class Entry>
  common::Status List(std::string_view command, const Params& params,
                      const EntrySink<Entry>& sink);

  common::Status ListZones(const Params& params,
                           const EntrySink<ZoneEntry>& sink) {
    return List<ZoneEntry>("listZones", params, sink);
  }
  common::Status ListVirtualMachines(
      const Params& params, const EntrySink<VirtualMachineEntry>& sink) {
    return List<VirtualMachineEntry>("listVirtualMachines", params, sink);
  }
  common::Status ListCapacity(const Params& params,
                              const EntrySink<CapacityEntry>& sink) {
    return List<CapacityEntry>("listCapacity", params, sink);
  }
  common::Status ListStoragePools(const Params& params,
                                  const EntrySink<StoragePoolEntry>& sink) {
    return List<StoragePoolEntry>("listStoragePools", params, sink);
  }

  // The URL of one signed command, as sent (for tests).
  std::string SignedUrl(std::string_view command, const Params& params) const;

 private:
  std::unique_ptr<AnswerReader> AcquireReader();
  void ReturnReader(std::unique_ptr<AnswerReader> reader);
  // `text` with the secret key, signatures and signed queries taken out.
  common::Error Redact(const common::Error& error,
                       const SignedQuery& query) const;

  const std::string base_url_;
  const std::string access_key_;
  const std::string secret_key_;
  const size_t max_idle_readers_;
  HttpTransport transport_;

  std::mutex readers_mu_;
  // Readers keep their parser's buffers warm between calls.
  std::vector<std::unique_ptr<AnswerReader>>
      readers_;  // guarded by readers_mu_
};

}  // namespace tovo
