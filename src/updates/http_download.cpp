#include "updates/http_download.hpp"

#include <curl/curl.h>

#include <memory>

namespace korvel {

namespace {

struct Transfer {
  CURL* curl;
  std::size_t limit;
  std::string body;
  long refused_status = 0;  // a status outside 2xx, seen when its body started
  bool too_large = false;
};

std::size_t take(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // An error page's body is not wanted, however long it is.
    transfer.refused_status = status;
    return 0;
  }
  const std::size_t bytes = size * count;
  if (transfer.body.size() + bytes > transfer.limit) {
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// Called by libcurl while the transfer runs (at least once a second): a non-zero answer stops it.
int keep_going(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancelled != nullptr && static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

std::string status_failure(long status) { return "Download request failed with status: " + std::to_string(status); }

}  // namespace

void start_downloads() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Result<std::string> download(const std::string& url, const DownloadLimits& limits, const std::string& user_agent) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Failure{"the download could not start"};
  Transfer transfer{curl.get(), limits.size_limit, {}, 0, false};
  char error[CURL_ERROR_SIZE] = "";
  const std::string accept = "Accept: " + limits.accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, accept.c_str()),
                                                                      curl_slist_free_all);
  const long stall = static_cast<long>(limits.stall_timeout.count());
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Only web addresses, also after a redirect: a manifest cannot point at a local file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // not on the main thread: no alarm signals
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.time_limit.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, keep_going);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(limits.cancelled));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.size_limit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode result = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.refused_status != 0) return Failure{status_failure(transfer.refused_status)};
  // An error status counts before the size: a long error page is refused by its announced length.
  if (status != 0 && (status < 200 || status > 299)) return Failure{status_failure(status)};
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return Failure{"the download is larger than its limit of " + std::to_string(limits.size_limit) + " bytes"};
  }
  if (result == CURLE_ABORTED_BY_CALLBACK) return Failure{std::string(download_cancelled)};
  if (result != CURLE_OK) return Failure{error[0] != '\0' ? error : curl_easy_strerror(result)};
  return std::move(transfer.body);
}

}  // namespace korvel
