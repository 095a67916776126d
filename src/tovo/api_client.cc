#include "tovo/api_client.h"

#include <algorithm>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovo {
namespace {

// Far more pages than any cloud needs (500 entries a page); only guards
// against a manager whose count keeps running ahead of its pages.
constexpr int kMaxPages = 100'000;

// After a list this large (all pages) the heap's free memory goes back to the
// system (a large answer itself is a mapping of its own and goes back when
// released): between scrapes the exporter should hold little.
constexpr size_t kLargeAnswer = size_t{8} << 20;

void ReleaseFreeHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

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

}  // namespace

ApiClient::ApiClient(std::string base_url, std::string access_key, std::string secret_key,
                     ClientSettings settings, ProxyEnvironment proxies)
    : base_url_(std::move(base_url)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      max_idle_readers_(
          static_cast<size_t>(std::max(1, settings.max_idle_connections_per_host))),
      transport_(std::move(settings), std::move(proxies)) {}

ApiClient::~ApiClient() = default;

std::string ApiClient::SignedUrl(std::string_view command, const Params& params) const {
  return base_url_ + "?" +
         SignCommand(command, params, access_key_, secret_key_).url_query;
}

std::unique_ptr<AnswerReader> ApiClient::AcquireReader() {
  {
    std::lock_guard<std::mutex> lock(readers_mu_);
    if (!readers_.empty()) {
      std::unique_ptr<AnswerReader> r = std::move(readers_.back());
      readers_.pop_back();
      return r;
    }
  }
  return std::make_unique<AnswerReader>();
}

void ApiClient::ReturnReader(std::unique_ptr<AnswerReader> reader) {
  std::lock_guard<std::mutex> lock(readers_mu_);
  if (readers_.size() < max_idle_readers_) readers_.push_back(std::move(reader));
}

common::Error ApiClient::Redact(const common::Error& error,
                                const SignedQuery& query) const {
  std::string text = error.text();
  ReplaceAll(text, query.url_query);
  ReplaceAll(text, query.query_text);
  ReplaceAll(text, FormEncode(query.signature));
  ReplaceAll(text, query.signature);
  if (secret_key_.size() >= kMinRedactedSecret) ReplaceAll(text, secret_key_);
  return common::Error(std::move(text));
}

template <class Entry>
common::Status ApiClient::List(std::string_view command, const Params& params,
                               const EntrySink<Entry>& sink) {
  // Torn down in the reverse order: the reader goes back to the pool (its
  // large buffers dropped), then the answer is released and the heap
  // trimmed.
  AnswerBuffer body;
  size_t bytes_read = 0;  // of all pages
  struct ReleaseAtEnd {
    AnswerBuffer& body;
    const size_t& bytes_read;
    ~ReleaseAtEnd() {
      body.Release();
      if (bytes_read >= kLargeAnswer) ReleaseFreeHeap();
    }
  } release_at_end{body, bytes_read};
  struct ReaderLease {
    ApiClient* client;
    std::unique_ptr<AnswerReader> reader;
    ~ReaderLease() {
      reader->Drop();
      client->ReturnReader(std::move(reader));
    }
  } lease{this, AcquireReader()};

  Params page_params = params;
  PageFingerprints folded;
  size_t received = 0;
  size_t page_size = 0;
  for (int page = 1;; ++page) {
    if (page > 1) {
      page_params.insert_or_assign("page", std::to_string(page));
      page_params.insert_or_assign("pagesize", std::to_string(page_size));
    }
    const SignedQuery query = SignCommand(command, page_params, access_key_, secret_key_);
    // The answer is read in windows while the rest of it arrives.
    const common::Result<int> status = transport_.Get(
        base_url_ + "?" + query.url_query, body, [&lease](int code, AnswerBuffer& piece) {
          lease.reader->template Feed<Entry>(code, piece);
        });
    if (!status.ok()) return Redact(status.error(), query);
    bytes_read += body.size();
    const common::Result<PageInfo> info =
        lease.reader->template Fold<Entry>(status.value(), body, sink, &folded);
    if (!info.ok()) return Redact(info.error(), query);
    if (info->repeated) break;
    if (info->first_entry != 0) folded.insert(info->first_entry);
    received += info->entries;
    if (page == 1) page_size = info->entries;
    if (info->entries == 0 || info->count <= 0 ||
        received >= static_cast<uint64_t>(info->count) || page >= kMaxPages) {
      break;
    }
  }
  return std::nullopt;
}

template common::Status ApiClient::List<ZoneEntry>(std::string_view, const Params&,
                                                   const EntrySink<ZoneEntry>&);
template common::Status ApiClient::List<VirtualMachineEntry>(
    std::string_view, const Params&, const EntrySink<VirtualMachineEntry>&);
template common::Status ApiClient::List<CapacityEntry>(std::string_view, const Params&,
                                                       const EntrySink<CapacityEntry>&);
template common::Status ApiClient::List<StoragePoolEntry>(
    std::string_view, const Params&, const EntrySink<StoragePoolEntry>&);

}  // namespace tovo
