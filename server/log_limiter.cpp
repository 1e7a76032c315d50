/*
 * Remembers for each key when a line was last let through and how many were held back since.
 */
#include "log_limiter.hpp"

namespace korvel::server {

LogLimiter::LogLimiter(std::chrono::seconds interval, std::size_t max_keys)
    : interval_(interval), max_keys_(max_keys) {}

std::optional<std::size_t> LogLimiter::admit(const std::string& key, Clock::time_point now) {
  auto found = keys_.find(key);
  if (found == keys_.end()) {
    // The shared key of the overflow is the empty one, which no address is.
    const std::string& name = keys_.size() < max_keys_ ? key : std::string();
    found = keys_.find(name);
    if (found == keys_.end()) {
      keys_.emplace(name, Entry{now, 0});
      return 0;
    }
  }
  Entry& entry = found->second;
  // Held lines do not move `shown`, so steady failures still get a line through: with 60 seconds,
  // lines at 0, 10, 30 and 65 give 0, nothing, nothing and 2.
  if (now - entry.shown < interval_) {
    ++entry.held;
    return std::nullopt;
  }
  std::size_t held = entry.held;
  entry = Entry{now, 0};
  return held;
}

void LogLimiter::prune(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (now - it->second.shown >= interval_)
      it = keys_.erase(it);
    else
      ++it;
  }
}

}  // namespace korvel::server
