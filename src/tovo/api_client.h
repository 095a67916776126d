#pragma once

// The manager's API: signed list commands, their answers read and folded,
// the pages of a long list fetched side by side and folded in page order.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/lease_pool.h"
#include "tovo/answer.h"
#include "tovo/client_settings.h"
#include "tovo/entries.h"
#include "tovo/query_control.h"
#include "tovo/signing.h"
#include "tovo/transport.h"

namespace tovo_mg::tovo {
namespace testing {
struct ApiClientPeer;
}  // namespace testing

// The one client of the manager's API, created at start-up and kept until the
// process ends. Safe to call from several threads: each call signs, sends and
// reads on its own, with a transport session and an answer reader borrowed
// from pools; cookies are shared under the transport's locks.
class ApiClient {
 public:
  // Stores the three texts as given; validates nothing and contacts nobody.
  // Fails when libcurl refuses an option the client sets (HttpTransport::Make).
  static common::Result<std::unique_ptr<ApiClient>> Make(
      std::string base_url, std::string access_key, std::string secret_key,
      ClientSettings settings = {},
      ProxyEnvironment proxies = ProxyEnvironment::FromProcess());
  // The same client over another transport: a fake manager in tests.
  static std::unique_ptr<ApiClient> Over(std::unique_ptr<Transport> transport,
                                         std::string base_url, std::string access_key,
                                         std::string secret_key,
                                         const ClientSettings& settings = {});
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Sends `command` with `params` and hands every entry of its list to `sink`,
  // in the order of the list. When the answer's count is larger than the
  // entries it held (a stock manager sends 500 a page), the following pages
  // are fetched with "page" and "pagesize" (the size of the first page):
  // page 2 alone, so that a manager that ignores paging sees one request
  // more and no others, then up to kMaxInFlight side by side, until count
  // entries are in, a page comes back empty, or a page repeats the first
  // entry of an earlier one (a manager that ignores paging). Pages are folded
  // in page order whatever order they arrive in, so the entries reach `sink`
  // exactly as reading the pages one after another would hand them over; a
  // page that arrives early waits, as it came, for those before it, and no
  // page is asked for more than kMaxInFlight pages ahead of the first one
  // not yet folded. A manager that answers in one piece sees exactly one
  // request. These decisions are the PagePlan's (page_plan.h); this sends
  // and reads.
  //
  // Once `control.stop` is stopped, no request is sent, those in flight
  // are dropped and the list fails with Abandoned() (kind kCancelled). The
  // decoded answers
  // count against `control.budget`, and a count that foretells more than
  // kMaxPages pages fails the list. `control.progress` hears of the page
  // waited for.
  // On an error, entries already handed over are to be dropped by the
  // caller. Error texts never hold the secret key, the signature or the
  // signed query. An answer that refused this listing's parameters (the
  // manager's 431, or an error page of another 4xx status than 401 that is
  // no JSON, a gateway's say) fails with kind kRefused: the same command with
  // other parameters may still be answered. Any other failure (no answer,
  // the keys refused, a 5xx, a budget passed) is of kind kOther, and may
  // pass on the next scrape.
  // `inconsistent`, where given, is set to the list's shape when the list
  // ended inconsistent (see ListShape), and left empty otherwise.
  // `repeats`, where given, counts the entries the sink found to repeat one
  // it had before (the same machine twice): the pages' count is then held
  // against the distinct entries.
  template <class Entry>
  common::Status List(std::string_view command, const Params& params,
                      const EntrySink<Entry>& sink, const QueryControl& control = {},
                      std::optional<ListShape>* inconsistent = nullptr,
                      const uint64_t* repeats = nullptr);

  common::Status ListZones(const Params& params, const EntrySink<ZoneEntry>& sink,
                           const QueryControl& control = {},
                           std::optional<ListShape>* inconsistent = nullptr) {
    return List<ZoneEntry>("listZones", params, sink, control, inconsistent);
  }
  common::Status ListVirtualMachines(const Params& params,
                                     const EntrySink<VirtualMachineEntry>& sink,
                                     const QueryControl& control = {},
                                     std::optional<ListShape>* inconsistent = nullptr,
                                     const uint64_t* repeats = nullptr) {
    return List<VirtualMachineEntry>("listVirtualMachines", params, sink, control,
                                     inconsistent, repeats);
  }
  common::Status ListCapacity(const Params& params, const EntrySink<CapacityEntry>& sink,
                              const QueryControl& control = {},
                              std::optional<ListShape>* inconsistent = nullptr) {
    return List<CapacityEntry>("listCapacity", params, sink, control, inconsistent);
  }
  common::Status ListStoragePools(const Params& params,
                                  const EntrySink<StoragePoolEntry>& sink,
                                  const QueryControl& control = {},
                                  std::optional<ListShape>* inconsistent = nullptr) {
    return List<StoragePoolEntry>("listStoragePools", params, sink, control,
                                  inconsistent);
  }

 private:
  friend struct testing::ApiClientPeer;
  // List's work, which may throw std::bad_alloc.
  template <class Entry>
  common::Status ListPages(std::string_view command, const Params& params,
                           const EntrySink<Entry>& sink, const QueryControl& control,
                           std::optional<ListShape>* inconsistent,
                           const uint64_t* repeats);
  // The URL of one signed command, as sent.
  std::string SignedUrl(std::string_view command, const Params& params) const;

  // `error` with the secret key, signatures and signed queries taken out of
  // its text; its kind kept.
  common::Error Redact(const common::Error& error, const SignedQuery& query) const;

  ApiClient(std::string base_url, std::string access_key, std::string secret_key,
            const ClientSettings& settings, std::unique_ptr<Transport> transport);

  const std::string base_url_;
  const std::string access_key_;
  const std::string secret_key_;
  std::unique_ptr<Transport> transport_;

  // Readers keep their parser's buffers between calls.
  common::LeasePool<AnswerReader> readers_;
};

}  // namespace tovo_mg::tovo
