#pragma once
// A private sound server for tests of the calls' sound: PipeWire with WirePlumber and its
// PulseAudio server, on a session bus of its own, in a fresh temporary folder. Its default output
// is a null sink and its default input that sink's monitor, so a microphone hears exactly what
// the output plays: the worst echo there is. Everything is ended with the server; every wait is
// bounded.
#include "virtual_session.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

class SoundServer {
 public:
  // Why this machine cannot run the server (a program missing), if it cannot.
  static std::optional<std::string> missing_programs();

  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }

  // Points this process's own sound clients at the server.
  void enter() const;

  // What the server's programs wrote, for a failure's message.
  std::string logs() const;

 private:
  std::vector<std::string> environment() const;
  bool start(const std::string& what, const std::vector<std::string>& argv, Process& process);
  bool pactl(const std::vector<std::string>& arguments);

  bool ready_ = false;
  std::string problem_;
  std::filesystem::path root_;
  std::filesystem::path runtime_;
  std::string bus_;
  Process dbus_;
  Process pipewire_;
  Process wireplumber_;
  Process pulse_;
};

}  // namespace korvel::testing
