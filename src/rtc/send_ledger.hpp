#pragma once
// The native side of a data channel's flow control. The native WebRTC never pushes back: it
// queues whatever it is given. So frames wait here while its buffered amount is high, and the
// total reported to the page as passed on counts only bytes that have left the native WebRTC's
// own buffer too. The page's buffered amount then holds everything not yet on its way, and its
// flow control works as with a browser's channel.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace korvel {

class SendLedger {
 public:
  // Above this many buffered bytes in the native WebRTC, frames wait here.
  static constexpr std::uint64_t high_water = 1024 * 1024;

  void hold(std::string frame);
  bool holding() const { return !held_.empty(); }

  // The next frame to hand to the channel, given what it holds now; nothing while it holds more
  // than the high mark or when no frame waits.
  std::optional<std::string> next(std::uint64_t channel_buffered);

  // The running total passed on: bytes handed to the channel less what it still buffers. Never
  // goes down, so a reading taken between a hand-over and its accounting cannot undo a report.
  std::uint64_t passed_on(std::uint64_t channel_buffered);

 private:
  std::deque<std::string> held_;
  std::uint64_t handed_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace korvel
