#include "tovo/api_client.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "tovo/page_plan.h"

namespace tovo_mg::tovo {
namespace {

// Secrets shorter than this are not taken out of texts: replacing every
// occurrence of a word that short would garble the text, and no real key is
// that short.
constexpr size_t kMinRedactedSecret = 8;

void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (size_t at; (at = text.find(what)) != std::string::npos;) {
    text.replace(at, what.size(), "REDACTED");
  }
}

// Whether a failed answer refused the parameters of the listing (an error
// of kind kRefused): the manager's 431, its status for a parameter it
// does not take, or a page of another 4xx status that is no JSON at all (a
// gateway's that filters the parameter). Not a refusal of the keys (401),
// nor any 5xx, 530 or 200: a manager that fails for a moment must fail the
// scrape rather than leave machines out.
bool Refusal(int status, std::string_view body) {
  if (status == 431) return true;
  if (status < 400 || status >= 500 || status == 401) return false;
  const size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] != '{';
}

}  // namespace

ApiClient::ApiClient(std::string base_url, std::string access_key, std::string secret_key,
                     const ClientSettings& settings, std::unique_ptr<Transport> transport)
    : base_url_(std::move(base_url)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      transport_(std::move(transport)),
      readers_(
          static_cast<size_t>(std::max(1, settings.max_idle_connections_per_host)),
          [] { return std::make_unique<AnswerReader>(); },
          // What a list kept of its answers goes before the reader waits.
          [](AnswerReader& r) { r.Drop(); }) {}

common::Result<std::unique_ptr<ApiClient>> ApiClient::Make(std::string base_url,
                                                           std::string access_key,
                                                           std::string secret_key,
                                                           ClientSettings settings,
                                                           ProxyEnvironment proxies) {
  common::Result<std::unique_ptr<HttpTransport>> transport =
      HttpTransport::Make(settings, std::move(proxies));
  if (!transport.ok()) return transport.error();
  return Over(std::move(transport).value(), std::move(base_url), std::move(access_key),
              std::move(secret_key), settings);
}

std::unique_ptr<ApiClient> ApiClient::Over(std::unique_ptr<Transport> transport,
                                           std::string base_url, std::string access_key,
                                           std::string secret_key,
                                           const ClientSettings& settings) {
  return std::unique_ptr<ApiClient>(
      new ApiClient(std::move(base_url), std::move(access_key), std::move(secret_key),
                    settings, std::move(transport)));
}

ApiClient::~ApiClient() = default;

std::string ApiClient::SignedUrl(std::string_view command, const Params& params) const {
  return base_url_ + "?" +
         SignCommand(command, params, access_key_, secret_key_).url_query;
}

common::Error ApiClient::Redact(const common::Error& error,
                                const SignedQuery& query) const {
  std::string text = error.text();
  ReplaceAll(text, query.url_query);
  ReplaceAll(text, query.query_text);
  ReplaceAll(text, FormEncode(query.signature));
  ReplaceAll(text, query.signature);
  if (secret_key_.size() >= kMinRedactedSecret) ReplaceAll(text, secret_key_);
  return common::Error(std::move(text), error.kind());
}

template <class Entry>
common::Status ApiClient::List(std::string_view command, const Params& params,
                               const EntrySink<Entry>& sink, const QueryControl& control,
                               std::optional<ListShape>* inconsistent,
                               const uint64_t* repeats) {
  if (inconsistent != nullptr) inconsistent->reset();
  try {
    return ListPages(command, params, sink, control, inconsistent, repeats);
  } catch (const std::bad_alloc&) {
    // A page read outside libcurl's callback (they catch their own), or
    // the bookkeeping of the pages: the list fails, the process goes on.
    return common::Error("out of memory reading the list");
  }
}

template <class Entry>
common::Status ApiClient::ListPages(std::string_view command, const Params& params,
                                    const EntrySink<Entry>& sink,
                                    const QueryControl& control,
                                    std::optional<ListShape>* inconsistent,
                                    const uint64_t* repeats) {
  common::LeasePool<AnswerReader>::Lease reader = readers_.Acquire();

  // A page asked for and not yet read.
  struct Page {
    SignedQuery query;
    AnswerBuffer body;
    std::optional<common::Result<int>> status;  // once it arrived
  };
  // Declared before the batch, so that requests still in flight when the
  // list ends are dropped before the bodies they write into.
  std::map<int, Page> pages;
  // Bodies of pages read, for the next pages to be read into.
  std::vector<AnswerBuffer> spare;
  const std::unique_ptr<Transport::Batch> batch =
      transport_->NewBatch(control.stop, control.budget);
  // The first answer is read in windows while the rest of it arrives, its
  // entries handed over window by window and their bytes dropped, so that a
  // list answered in one piece is never held whole; it is alone in flight
  // and nothing was read before it, so it cannot repeat a page. Later pages
  // arrive whole (a page of the manager's size, at most kMaxInFlight held):
  // their entries may only be handed over once the pages before them were
  // read and their first entry is known not to repeat one of those.
  const Transport::BodyListener feed = [&reader, &sink](int code, AnswerBuffer& piece) {
    return reader->template Feed<Entry>(code, piece, sink);
  };

  PagePlan plan;
  int reported = 0;           // the page progress last heard of
  uint64_t repeats_told = 0;  // of *repeats, up to the last page read
  for (;;) {
    while (const std::optional<int> n = plan.NextRequest()) {
      if (control.stop.stop_requested()) return Abandoned();
      Params page_params = params;
      if (*n > 1) {
        page_params.insert_or_assign("page", std::to_string(*n));
        page_params.insert_or_assign("pagesize", std::to_string(plan.page_size()));
      }
      Page& page = pages[*n];
      if (!spare.empty()) {
        page.body = std::move(spare.back());
        spare.pop_back();
      }
      page.query = SignCommand(command, page_params, access_key_, secret_key_);
      if (common::Status started = batch->Start(static_cast<size_t>(*n),
                                                base_url_ + "?" + page.query.url_query,
                                                &page.body, *n == 1 ? &feed : nullptr);
          !started.ok()) {
        return Redact(started.error(), page.query);
      }
    }
    if (control.progress && reported != plan.next_read()) {
      reported = plan.next_read();
      control.progress(command, plan.next_read());
    }
    common::Result<Transport::Done> done = batch->Next();
    if (!done.ok()) return done.error();
    pages.at(static_cast<int>(done->tag)).status = std::move(done->status);

    for (auto it = pages.find(plan.next_read()); it != pages.end() && it->second.status;
         it = pages.find(plan.next_read())) {
      if (control.stop.stop_requested()) return Abandoned();
      Page& page = it->second;
      if (!page.status->ok()) return Redact(page.status->error(), page.query);
      common::Result<PageInfo> info = reader->template Read<Entry>(
          page.status->value(), page.body, sink, &plan.read_pages());
      if (!info.ok()) {
        if (Refusal(page.status->value(), page.body.view())) {
          return Redact(common::Error(info.error().text(), common::ErrorKind::kRefused),
                        page.query);
        }
        return Redact(info.error(), page.query);
      }
      if (repeats != nullptr) {
        // Page 1's entries were handed over while it arrived, the others'
        // in Read: either way before this, and after the pages before.
        info->repeats = *repeats - repeats_told;
        repeats_told = *repeats;
      }
      const common::Result<PagePlan::Step> step = plan.Take(*info);
      if (!step.ok()) return step.error();
      if (*step == PagePlan::Step::kInconsistent && inconsistent != nullptr) {
        *inconsistent = plan.shape();
      }
      if (*step != PagePlan::Step::kMore) return {};
      spare.push_back(std::move(page.body));
      pages.erase(it);
    }
  }
}

template common::Status ApiClient::List<ZoneEntry>(std::string_view, const Params&,
                                                   const EntrySink<ZoneEntry>&,
                                                   const QueryControl&,
                                                   std::optional<ListShape>*,
                                                   const uint64_t*);
template common::Status ApiClient::List<VirtualMachineEntry>(
    std::string_view, const Params&, const EntrySink<VirtualMachineEntry>&,
    const QueryControl&, std::optional<ListShape>*, const uint64_t*);
template common::Status ApiClient::List<CapacityEntry>(std::string_view, const Params&,
                                                       const EntrySink<CapacityEntry>&,
                                                       const QueryControl&,
                                                       std::optional<ListShape>*,
                                                       const uint64_t*);
template common::Status ApiClient::List<StoragePoolEntry>(
    std::string_view, const Params&, const EntrySink<StoragePoolEntry>&,
    const QueryControl&, std::optional<ListShape>*, const uint64_t*);

}  // namespace tovo_mg::tovo
