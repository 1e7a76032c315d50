#pragma once
// One HTTP(S) GET with libcurl, for the update manifest and packages: a cap on the size, a
// time-out when the server stops sending, and the error texts the page's update bar receives.
#include "common/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

struct DownloadLimits {
  std::string accept;  // the Accept header
  std::size_t size_limit = 0;
  // The transfer fails when nothing arrives for this long (connecting included).
  std::chrono::seconds stall_timeout{30};
  // ... and when it has not ended after this long in all, however slowly it still trickles in.
  std::chrono::seconds time_limit{600};
  // When given and set (from any thread), the transfer stops with download_cancelled.
  const std::atomic<bool>* cancelled = nullptr;
};

inline constexpr std::string_view download_cancelled = "The download was cancelled";

// The body of a response with a status from 200 to 299, or why there is none: "Download request
// failed with status: N" for another status, the network's own description otherwise.
Result<std::string> download(const std::string& url, const DownloadLimits& limits, const std::string& user_agent);

// Sets up libcurl for the whole process; called once on the main thread before any download.
void start_downloads();

}  // namespace korvel
