#pragma once
// A private Wayland desktop for tests of screen sharing: a headless sway with one output of a set
// size, a session bus of its own, PipeWire with WirePlumber, and the desktop portal with wlroots'
// backend, all in a fresh temporary folder. The backend's output chooser is a script the test
// writes, standing in for the person's choice in the portal's dialog. Everything is ended with the
// session, and every wait is bounded.
#include "virtual_session.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

class WaylandSession {
 public:
  static constexpr int width = 1024;
  static constexpr int height = 640;
  static constexpr const char* output_name = "HEADLESS-1";
  // How long the slow chooser takes.
  static constexpr std::chrono::seconds slow_choice{2};

  // Why this machine cannot run the session (a program missing), if it cannot.
  static std::optional<std::string> missing_programs();

  WaylandSession();
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }

  // What a program in this session has in its environment, and this process's own environment
  // made so (for code under test that reads it).
  std::vector<std::string> environment() const;
  void enter() const;

  // The chooser's answer to the next choice: the output, nothing (a refusal), or the output after
  // a pause (a person who takes their time, whose late choice would keep the session going).
  enum class Choice { output, refusal, slow_output };
  void choose(Choice choice) const;
  // The slow chooser has started: the portal's dialog is up.
  bool choosing() const;

  // How many Session objects the portal holds for the caller whose unique bus name is
  // `unique_name`.
  int portal_sessions(const std::string& unique_name) const;

  // The id of the PipeWire node named `name`, once PipeWire lists it (within 10 s).
  std::optional<std::uint32_t> pipewire_node(const std::string& name) const;
  // A new connection to PipeWire, as the portal's OpenPipeWireRemote hands one over; -1 if none.
  int connect_to_pipewire() const;

  // The portal's backend said it cannot cast the output (wlroots' backend needs a DMA-BUF format
  // from the compositor, which needs a GPU).
  bool backend_cannot_cast() const;

  // What the session's programs wrote, for a failure's message.
  std::string logs() const;

 private:
  bool start(const std::string& what, const std::vector<std::string>& argv, const std::vector<std::string>& extra,
             Process& process);
  bool wait_for_name(const std::string& name);

  bool ready_ = false;
  std::string problem_;
  std::filesystem::path root_;
  std::filesystem::path runtime_;
  std::string wayland_display_;
  std::string bus_;
  Process sway_;
  Process dbus_;
  Process pipewire_;
  Process wireplumber_;
  Process backend_;
  Process portal_;
};

}  // namespace korvel::testing
