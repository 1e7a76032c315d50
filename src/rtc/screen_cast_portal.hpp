#pragma once
// The screen of a Wayland session, asked for through the desktop portal over the session bus:
// CreateSession, SelectSources, Start (the person chooses in the portal's own dialog, or
// refuses), then OpenPipeWireRemote, whose descriptor and node a pipewiresrc reads. Every step is
// answered by a Response signal on a Request object; all of it runs on the GLib main loop, each
// wait bounded, and nothing of it blocks the thread.
#include "common/result.hpp"
#include "glib/gobject_ptr.hpp"
#include "rtc/screen_cast_rules.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

// The stream of the screen the person chose, and the portal session that keeps it flowing.
// Dropping it ends the session at once and closes the PipeWire remote.
class PortalScreen {
 public:
  PortalScreen(GObjectPtr<GDBusConnection> bus, std::string session, int remote, screen_cast::Stream stream);
  ~PortalScreen();
  PortalScreen(const PortalScreen&) = delete;
  PortalScreen& operator=(const PortalScreen&) = delete;

  // The PipeWire remote's descriptor, owned here (pipewiresrc makes its own copy).
  int remote() const { return remote_; }
  const screen_cast::Stream& stream() const { return stream_; }
  // The portal's Session object.
  const std::string& session() const { return session_; }

  // `closed` runs on the main thread if the portal ends the session itself (the person stopped
  // sharing from the desktop's own control).
  void on_closed(std::function<void()> closed);

 private:
  GObjectPtr<GDBusConnection> bus_;
  std::string session_;
  int remote_;
  screen_cast::Stream stream_;
  std::shared_ptr<std::function<void()>> closed_;
  guint closed_subscription_ = 0;
};

// How long the portal may take: `answer` for each step nobody has to answer (a portal started
// on demand takes a few seconds the first time), `choice` for the steps that may wait for the
// person's choice in the dialog, after which the dialog is closed.
struct ScreenCastLimits {
  std::chrono::milliseconds answer = std::chrono::seconds(20);
  std::chrono::milliseconds choice = std::chrono::minutes(2);
};

class ScreenCastRequest : public std::enable_shared_from_this<ScreenCastRequest> {
 public:
  // Runs once on the main thread: the chosen screen, or why there is none ("Screen sharing was
  // refused" when the person refused or closed the dialog).
  using Done = std::function<void(Result<std::unique_ptr<PortalScreen>>)>;

  static std::shared_ptr<ScreenCastRequest> start(Done done, ScreenCastLimits limits = {});
  ~ScreenCastRequest();
  ScreenCastRequest(const ScreenCastRequest&) = delete;
  ScreenCastRequest& operator=(const ScreenCastRequest&) = delete;

  // Drops the question: `done` is not run, the dialog closes and whatever session the portal
  // made so far is ended. Letting go of the request does the same.
  void cancel();

  static constexpr const char* refused = "Screen sharing was refused";

 private:
  using Respond = void (ScreenCastRequest::*)(screen_cast::Outcome, GVariant*);
  ScreenCastRequest(Done done, ScreenCastLimits limits) : done_(std::move(done)), limits_(limits) {}

  void connected(GObjectPtr<GDBusConnection> bus);
  void learned(GVariant* properties);
  // Calls `method` with `parameters` and then `options`, with a handle_token added, and waits at
  // most `limit` for its Response, which goes to `respond`.
  void ask(const char* method, std::vector<GVariant*> parameters, GVariantBuilder& options,
           std::chrono::milliseconds limit, Respond respond);
  void responded(const std::string& path, GVariant* parameters);
  void session_made(screen_cast::Outcome outcome, GVariant* results);
  void sources_selected(screen_cast::Outcome outcome, GVariant* results);
  void started(screen_cast::Outcome outcome, GVariant* results);
  void remote_opened(int remote);
  void listen_for_response(const std::string& path);
  void stop_waiting();
  void fail(std::string why);
  void finish(Result<std::unique_ptr<PortalScreen>> result);
  std::string next_token();
  bool asking() const { return !finished_; }

  Done done_;
  ScreenCastLimits limits_;
  GObjectPtr<GDBusConnection> bus_;
  std::string sender_;
  screen_cast::Selection selection_;
  screen_cast::Stream stream_;
  std::string session_;  // once the portal has made one
  std::string request_;  // the Request whose Response is awaited
  Respond respond_ = nullptr;
  guint response_subscription_ = 0;
  guint closed_subscription_ = 0;
  guint time_out_ = 0;
  bool finished_ = false;
};

// Whether this session's portal can share a whole screen (its ScreenCast interface, version 1 or
// later, offers monitors); answered once on the main thread, false when there is no portal.
void find_portal_screen_cast(std::function<void(bool)> answer,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace korvel
