#pragma once
// The default sound output of the program's calls: what arrives from the other side is handed
// here and played, in a pipeline of its own, so that an output that fails or goes away costs the
// sound and never the connection it came on. The output holds the echo probe the microphone's
// echo canceller reads what is played from; the probe must exist before the microphone starts,
// so a real microphone holds the output for as long as it is open.
#include "rtc/gst_handles.hpp"

#include <gst/gst.h>

#include <atomic>
#include <memory>

namespace korvel {

class SoundOutput {
 public:
  // The echo probe's name, which the microphone's echo canceller is given.
  static constexpr const char* probe_name = "korvel-echo-probe";

  // The one output, made when first asked for and kept while anyone holds it.
  static std::shared_ptr<SoundOutput> shared();

  ~SoundOutput();
  SoundOutput(const SoundOutput&) = delete;
  SoundOutput& operator=(const SoundOutput&) = delete;

  // Whether sound reaches a real output; without one (no sound server) nothing is played and no
  // echo needs cancelling, though samples are still taken.
  bool audible() const { return audible_; }

  // Plays 48 kHz stereo S16 sound; from any thread, never blocking. After a failure of the
  // output, samples are dropped.
  void play(GstSample* sample);

 private:
  SoundOutput();

  GstPtr<GstElement> pipeline_;
  GstPtr<GstElement> source_;
  guint bus_watch_ = 0;
  bool audible_ = false;
  std::atomic<bool> failed_{false};
};

}  // namespace korvel
