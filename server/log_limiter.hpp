#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvel::server {

// Keeps one client from filling the log: one line per key (a client address) per interval, and
// the next line let through says how many were held back before it.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Past `max_keys` addresses at once, the newcomers share one key.
  LogLimiter(std::chrono::seconds interval, std::size_t max_keys);

  // Nothing when this line is held back; otherwise how many lines of `key` were held back since
  // the last one let through.
  std::optional<std::size_t> admit(const std::string& key, Clock::time_point now);

  // Forgets keys whose interval is over, so quiet addresses cost no memory.
  void prune(Clock::time_point now);

  std::size_t tracked_keys() const { return keys_.size(); }

 private:
  struct Entry {
    Clock::time_point shown;
    std::size_t held = 0;
  };

  std::chrono::seconds interval_;
  std::size_t max_keys_;
  std::unordered_map<std::string, Entry> keys_;
};

}  // namespace korvel::server
