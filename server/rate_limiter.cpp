/*
 * Keeps a token count per key without any timer: a request or a prune first credits the time since
 * that bucket was last updated.
 */
#include "rate_limiter.hpp"

#include <algorithm>

namespace korvel::server {

RateLimiter::RateLimiter(double burst, double per_minute) : burst_(burst), per_second_(per_minute / 60.0) {}

double RateLimiter::refill(Bucket& bucket, Clock::time_point now) const {
  if (now > bucket.updated) {
    std::chrono::duration<double> elapsed = now - bucket.updated;
    // With a burst of 10 and 30 per minute, 4 seconds add 2 tokens, but never beyond 10.
    bucket.tokens = std::min(burst_, bucket.tokens + elapsed.count() * per_second_);
    bucket.updated = now;
  }
  return bucket.tokens;
}

bool RateLimiter::allow(const std::string& key, Clock::time_point now) {
  auto [it, inserted] = buckets_.try_emplace(key, Bucket{burst_, now});
  if (refill(it->second, now) < 1.0) return false;
  it->second.tokens -= 1.0;
  return true;
}

void RateLimiter::prune(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // A full bucket equals the one a new key gets, so erasing it changes no later answer.
    if (refill(it->second, now) >= burst_)
      it = buckets_.erase(it);
    else
      ++it;
  }
}

}  // namespace korvel::server
