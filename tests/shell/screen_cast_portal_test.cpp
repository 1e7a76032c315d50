// Screen sharing in a Wayland session, through the real desktop portal: a headless sway, PipeWire
// and the portal with wlroots' backend, started here (tests/shell/wayland_session). The capture is
// the program's own (MediaCapture::open_screen), asked of the portal over the session bus and read
// from its PipeWire stream.
#include "rtc/screen_cast_portal.hpp"
#include "rtc/media_capture.hpp"
#include "wayland_session.hpp"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::WaylandSession;

// Runs the main loop, where the portal's answers arrive, until `done` holds or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The size and format of the first picture a capture hands over.
struct FirstPicture {
  std::mutex lock;
  std::optional<std::pair<int, int>> size;
  std::string format;
  std::pair<int, int> rate;  // frames a second, as a fraction
  int pictures = 0;

  void take(GstSample* sample) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return;
    std::lock_guard guard(lock);
    ++pictures;
    if (size) return;
    size = std::pair(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    format = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
    rate = {GST_VIDEO_INFO_FPS_N(&info), GST_VIDEO_INFO_FPS_D(&info)};
  }
  bool arrived() {
    std::lock_guard guard(lock);
    return size.has_value();
  }
};

class PortalScreenCast : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    if (auto missing = WaylandSession::missing_programs()) {
      skip_reason_ = std::move(*missing);
      return;
    }
    if (!GstPtr<GstElementFactory>(gst_element_factory_find("pipewiresrc"))) {
      skip_reason_ = "GStreamer's pipewiresrc is missing (gstreamer1.0-pipewire)";
      return;
    }
    session_ = std::make_unique<WaylandSession>();
    // Before anything of GIO reads the session bus's address.
    if (!session_->ready()) return;
    session_->enter();
    // Held throughout, as the program's application holds it: the portal ends every session of a
    // connection that closes, which would hide whether the program ends its own.
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  }

  static void TearDownTestSuite() {
    // The process's own bus connection would end the process when the bus goes.
    if (bus_) g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    session_.reset();
    bus_.reset();
    skip_reason_.reset();
  }

  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
    ASSERT_TRUE(session_->ready()) << session_->problem() << "\n" << session_->logs();
  }

  // The screen as the program opens it, once the portal has answered.
  Result<std::shared_ptr<MediaCapture>> open_screen(ScreenCastLimits limits = {}) {
    std::optional<Result<std::shared_ptr<MediaCapture>>> opened;
    const auto request = MediaCapture::open_screen(
        [this] { ++ended_; },
        [&opened](Result<std::shared_ptr<MediaCapture>> result) { opened.emplace(std::move(result)); }, limits);
    EXPECT_TRUE(request) << "a Wayland session asks the portal";
    if (!spin_until([&] { return opened.has_value(); }, 30s)) return Failure{"the portal never answered"};
    return std::move(*opened);
  }

  // This process's name on the session bus, which the portal's paths for it carry.
  static std::string unique_name() { return bus_ ? g_dbus_connection_get_unique_name(bus_.get()) : ""; }

  // Listens to a screen's capture until its first picture, which must be the output's size in
  // I420, what the VP8 encoder takes (as from the X11 screen); null when none came.
  std::shared_ptr<FirstPicture> expect_output_pictures(MediaCapture& capture) {
    auto picture = std::make_shared<FirstPicture>();
    capture.listen([picture](GstSample* sample) { picture->take(sample); });
    if (!spin_until([&] { return picture->arrived(); }, 20s)) {
      ADD_FAILURE() << "no picture arrived\n" << session_->logs();
      return nullptr;
    }
    std::lock_guard guard(picture->lock);
    EXPECT_EQ(picture->size, std::pair(WaylandSession::width, WaylandSession::height));
    EXPECT_EQ(picture->format, "I420");
    return picture;
  }

  static inline std::unique_ptr<WaylandSession> session_;
  static inline GObjectPtr<GDBusConnection> bus_;
  static inline std::optional<std::string> skip_reason_;
  int ended_ = 0;
};

TEST_F(PortalScreenCast, TheSessionsPortalOffersTheScreen) {
  std::optional<bool> available;
  find_screen_capture([&available](bool answer) { available = answer; });
  ASSERT_TRUE(spin_until([&] { return available.has_value(); }, 30s));
  EXPECT_TRUE(*available) << session_->logs();
}

TEST_F(PortalScreenCast, TheChosenOutputArrivesAtItsSizeAndStoppingEndsThePortalSession) {
  session_->choose(WaylandSession::Choice::output);
  auto opened = open_screen();
  if (!opened && session_->backend_cannot_cast()) {
    // The backend failed at Start: that failure is the program's to report, and it leaves nothing
    // open behind it.
    EXPECT_EQ(opened.error(), "The desktop portal could not share the screen");
    EXPECT_TRUE(spin_until([&] { return session_->portal_sessions(unique_name()) == 0; }, 5s));
    GTEST_SKIP() << "xdg-desktop-portal-wlr cannot cast this headless sway's output: wlr-screencopy offers a "
                    "DMA-BUF format only with a GPU render node (/dev/dri/renderD*), and the backend casts "
                    "nothing without one";
  }
  ASSERT_TRUE(opened) << opened.error() << "\n" << session_->logs();
  const auto capture = *opened;
  EXPECT_EQ(capture->kind(), MediaKind::video);
  EXPECT_EQ(capture->label(), "Screen");
  const auto picture = expect_output_pictures(*capture);
  ASSERT_TRUE(picture);
  // A screen that stands still is sent again: its picture keeps coming.
  const int so_far = [&] {
    std::lock_guard guard(picture->lock);
    return picture->pictures;
  }();
  EXPECT_TRUE(spin_until(
      [&] {
        std::lock_guard guard(picture->lock);
        return picture->pictures > so_far;
      },
      5s));

  EXPECT_EQ(session_->portal_sessions(unique_name()), 1);
  capture->stop();
  EXPECT_TRUE(capture->ended());
  EXPECT_EQ(ended_, 0) << "stopping is not ending by itself";
  EXPECT_TRUE(spin_until([&] { return session_->portal_sessions(unique_name()) == 0; }, 5s));
}

TEST_F(PortalScreenCast, ARefusalInTheDialogIsTheRefusalAndLeavesNoSession) {
  session_->choose(WaylandSession::Choice::refusal);
  const auto opened = open_screen();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ScreenCastRequest::refused);
  EXPECT_TRUE(spin_until([&] { return session_->portal_sessions(unique_name()) == 0; }, 5s));
}

// How the capture reads what the portal shares: a PipeWire node through a remote of its own.
// wlroots' backend casts nothing on a machine without a GPU, so here the node is a moving picture
// of the output's size that the test itself provides, and the remote is a connection to PipeWire
// as OpenPipeWireRemote gives one.
TEST_F(PortalScreenCast, ASharedStreamIsReadThroughItsRemoteAndStoppingClosesTheRemote) {
  const std::string name = "korvel-test-screen";
  const auto source_description = "videotestsrc is-live=true pattern=ball ! video/x-raw,format=BGRx,width=" +
                                  std::to_string(WaylandSession::width) +
                                  ",height=" + std::to_string(WaylandSession::height) +
                                  ",framerate=30/1 ! pipewiresink mode=provide "
                                  "stream-properties=\"props,media.class=Video/Source,node.name=" +
                                  name + "\"";
  GstElement* parsed = gst_parse_launch(source_description.c_str(), nullptr);
  ASSERT_NE(parsed, nullptr);
  const GstPtr<GstElement> source(GST_ELEMENT(gst_object_ref_sink(parsed)));
  ASSERT_NE(gst_element_set_state(source.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const auto node = session_->pipewire_node(name);
  ASSERT_TRUE(node) << session_->logs();

  const int remote = session_->connect_to_pipewire();
  ASSERT_GE(remote, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(remote, &before), 0);
  ASSERT_TRUE(bus_);
  auto screen = std::make_unique<PortalScreen>(
      GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus_.get()))),
      "/org/freedesktop/portal/desktop/session/none/korvel_test", remote,
      screen_cast::Stream{*node, std::pair(WaylandSession::width, WaylandSession::height),
                          screen_cast::source_monitor});
  auto opened = MediaCapture::open_shared_screen(std::move(screen), [this] { ++ended_; });
  ASSERT_TRUE(opened) << opened.error();
  const auto capture = *opened;
  EXPECT_EQ(capture->label(), "Screen");
  const auto picture = expect_output_pictures(*capture);
  ASSERT_TRUE(picture);
  {
    // A stream faster than the X11 screen's rate is held to it.
    std::lock_guard guard(picture->lock);
    EXPECT_EQ(picture->rate, std::pair(15, 1));
  }

  capture->stop();
  EXPECT_EQ(ended_, 0);
  // The remote is closed: its number is free, or someone else's by now.
  struct stat after {};
  EXPECT_TRUE(::fstat(remote, &after) != 0 || after.st_ino != before.st_ino);
  gst_element_set_state(source.get(), GST_STATE_NULL);
}

// The chooser stands in for a person who takes their time (the backend waits for it); the
// limits here are far shorter than its pause.
TEST_F(PortalScreenCast, AChoiceNotMadeInTimeClosesTheDialogAndTheSession) {
  session_->choose(WaylandSession::Choice::slow_output);
  const auto opened = open_screen({std::chrono::seconds(20), std::chrono::milliseconds(200)});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The desktop portal did not answer in time");
  EXPECT_TRUE(spin_until([&] { return session_->portal_sessions(unique_name()) == 0; }, 5s));
}

TEST_F(PortalScreenCast, ACancelledOrAbandonedChoiceIsNeverAnsweredAndLeavesNoSession) {
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "let go of" : "cancelled");
    session_->choose(WaylandSession::Choice::slow_output);
    bool answered = false;
    auto request =
        MediaCapture::open_screen([] {}, [&answered](Result<std::shared_ptr<MediaCapture>>) { answered = true; });
    ASSERT_TRUE(request);
    // Until the dialog is up, with a session of this program's.
    ASSERT_TRUE(spin_until([&] { return session_->choosing(); }, 10s)) << session_->logs();
    EXPECT_EQ(session_->portal_sessions(unique_name()), 1);
    if (let_go)
      request.reset();
    else
      request->cancel();
    EXPECT_TRUE(spin_until([&] { return session_->portal_sessions(unique_name()) == 0; }, 5s));
    // The chooser's late choice reaches nobody.
    spin_until([] { return false; }, WaylandSession::slow_choice + 500ms);
    EXPECT_FALSE(answered);
  }
}

}  // namespace
}  // namespace korvel
