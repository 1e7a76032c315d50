#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace korvel::server {

// A token bucket per client address: `burst` tokens at most, refilled at `per_minute`.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double burst, double per_minute);

  // Takes one token for `key`; false when its bucket is empty.
  bool allow(const std::string& key, Clock::time_point now);

  // Forgets buckets that have filled up again, so idle addresses cost no memory.
  void prune(Clock::time_point now);

  std::size_t tracked_keys() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };

  double refill(Bucket& bucket, Clock::time_point now) const;

  double burst_;
  double per_second_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace korvel::server
