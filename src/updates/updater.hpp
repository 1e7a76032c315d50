#pragma once
// The program's updater: the background thread that checks the server (10 s after start, then
// every 6 hours) and tells the page, and the install command that downloads, verifies, installs
// and restarts. The thread is never joined; it holds only state it shares with this object and
// leaves the page and the window alone once this object is gone.
#include "page/page_scripts.hpp"
#include "updates/update_check.hpp"
#include "updates/update_commands.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace korvel {

class Updater {
 public:
  // `restart`, on the main thread, starts `program` once this process has ended and quits; it
  // answers the responder itself when it cannot.
  using Restart = std::function<void(const std::filesystem::path& program, Responder responder)>;

  Updater(UpdateSource source, PageScripts scripts, Restart restart);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const PendingUpdate& pending() const;
  // The install_update command's work, run off the main thread.
  UpdateInstaller installer() const;
  // Stops a download of an update under way (it then fails with download_cancelled); nothing
  // when none is.
  void cancel_install() const;
  // Starts the checking thread.
  void start_checking();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvel
