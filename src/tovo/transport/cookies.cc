/*
 * Holds the cookies libcurl keeps to a total size and lists them as text. Cap gives each cookie a
 * number when it first sees it and, once the lines together exceed the bound, erases the jar and
 * puts back the newest that fit. The numbers persist between calls because libcurl's lines do not
 * say when a cookie arrived.
 */
#include "tovo/transport/cookies.h"

#include <algorithm>
#include <vector>

#include "tovo/transport.h"

namespace tovo_mg::tovo::transport::internal {

void CookieBound::Cap(CURL* easy) {
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  struct Cookie {
    std::string line;  // libcurl's own line for it, as it takes it back
    std::string key;
    uint64_t seq;
  };
  std::vector<Cookie> cookies;
  size_t total = 0;
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, uint64_t> seen;
  for (const curl_slist* i = list; i != nullptr; i = i->next) {
    std::string line = i->data;
    // domain, tail match, path, secure, expires, name, value: tab-separated.
    std::string key;
    size_t field = 0;
    for (size_t at = 0, end; field < 6; at = end + 1, ++field) {
      end = line.find('\t', at);
      if (end == std::string::npos) end = line.size();
      // A line of example.com, TRUE, /api, FALSE, 0, sid, abc gives the key example.com, /api,
      // sid, each followed by a tab.
      if (field == 0 || field == 2 || field == 5) key.append(line, at, end - at) += '\t';
      if (end == line.size()) break;
    }
    const auto it = seen_.find(key);
    // A cookie whose value or expiry changed keeps its number, so a refresh does not make it
    // newer.
    const uint64_t seq = it != seen_.end() ? it->second : ++seq_;
    seen[key] = seq;
    total += line.size();
    cookies.push_back(Cookie{std::move(line), std::move(key), seq});
  }
  curl_slist_free_all(list);
  seen_ = std::move(seen);  // those libcurl let expire are forgotten
  if (total <= kMaxCookieBytes) return;
  std::sort(cookies.begin(), cookies.end(),
            [](const Cookie& a, const Cookie& b) { return a.seq > b.seq; });
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  seen_.clear();
  size_t kept = 0;
  for (const Cookie& c : cookies) {
    // Stops at the first cookie that does not fit, so a smaller, older one is never kept in place
    // of a newer one.
    if (kept + c.line.size() > kMaxCookieBytes) break;
    kept += c.line.size();
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, c.line.c_str());
    seen_[c.key] = c.seq;
  }
}

std::string CookieLines(CURLSH* share) {
  std::string out;
  // The cookies of a share can only be read through an easy handle, so a temporary one joins it.
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return out;
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    for (const curl_slist* i = list; i != nullptr; i = i->next) (out += i->data) += '\n';
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(easy);
  return out;
}

}  // namespace tovo_mg::tovo::transport::internal
