/*
 * Queues frames in order, releases them one at a time while the channel's buffer is below the
 * mark, and counts the bytes released.
 */
#include "rtc/send_ledger.hpp"

#include <algorithm>

namespace korvel {

void SendLedger::hold(std::string frame) { held_.push_back(std::move(frame)); }

std::optional<std::string> SendLedger::next(std::uint64_t channel_buffered) {
  if (held_.empty() || channel_buffered >= high_water) return std::nullopt;
  std::string frame = std::move(held_.front());
  held_.pop_front();
  handed_ += frame.size();
  return frame;
}

std::uint64_t SendLedger::passed_on(std::uint64_t channel_buffered) {
  // The min keeps the unsigned subtraction from wrapping: 100 handed and 150 buffered give 0.
  const std::uint64_t total = handed_ - std::min(channel_buffered, handed_);
  reported_ = std::max(reported_, total);
  return reported_;
}

}  // namespace korvel
