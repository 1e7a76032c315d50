// The calls' sound output and the echo probe it holds for the microphone's echo canceller.
#include "rtc/sound_output.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

// Runs a microphone-like pipeline whose echo canceller reads the output's probe for `ms`; the
// first error it posts, or "" if it ran.
std::string echo_canceller_error(int ms) {
  // The probe's name is built into the pipeline text because webrtcdsp finds its probe by element
  // name. The caps filter before it fixes 16-bit samples at 48000 Hz, a format the canceller
  // accepts.
  const std::string description = std::string(
                                      "audiotestsrc is-live=true ! audioconvert ! audioresample ! "
                                      "audio/x-raw,format=S16LE,rate=48000,channels=2 ! webrtcdsp probe=") +
                                  SoundOutput::probe_name + " echo-cancel=true ! fakesink";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  if (pipeline == nullptr) return "no pipeline";
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Returns as soon as an error is posted, or null once `ms` have passed, so a pipeline that works
  // costs the whole wait.
  GstMessage* message = gst_bus_timed_pop_filtered(bus, ms * GST_MSECOND, GST_MESSAGE_ERROR);
  std::string error;
  if (message != nullptr) {
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    error = raw != nullptr ? raw->message : "error";
    if (raw != nullptr) g_error_free(raw);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  // GStreamer wants an element back in the NULL state before its last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return error;
}

TEST(SoundOutput, IsOneWhileHeldAndItsProbeServesTheEchoCancellerOnlyThen) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  // Without a holder the pipeline must fail. The same call is repeated while `output` is held and
  // again after the block ends.
  EXPECT_NE(echo_canceller_error(500), "") << "without the output there is no probe to read";
  {
    const auto output = SoundOutput::shared();
    EXPECT_EQ(SoundOutput::shared(), output);
    EXPECT_EQ(echo_canceller_error(500), "");
  }
  EXPECT_NE(echo_canceller_error(500), "") << "the probe goes with the last holder";
}

TEST(SoundOutput, TakesSoundWhetherOrNotAnythingCanPlayIt) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  const auto output = SoundOutput::shared();
  GstCaps* caps = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2");
  for (int i = 0; i < 50; ++i) {
    // One buffer is 960 frames of 4 bytes (two channels of 2 bytes), which is 20 ms at 48000 Hz.
    // Fifty of them make one second of silence.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 960 * 4, nullptr);
    gst_buffer_memset(buffer, 0, 0, 960 * 4);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    output->play(sample);
    // The sample holds references of its own to the buffer and the caps, so the test gives up each
    // of its references separately.
    gst_sample_unref(sample);
    gst_buffer_unref(buffer);
  }
  gst_caps_unref(caps);
  // A null sample must be taken as well. Nothing is asserted here: the test passes if the call
  // returns.
  output->play(nullptr);
}

}  // namespace
}  // namespace korvel
