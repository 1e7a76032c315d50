/*
 * Looks for updates on a detached thread, tells the page what it finds, and builds the function
 * that installs an update on a second detached thread. Both threads hold the state by shared
 * pointer, so it outlives the Updater, and atomic flags carry stop and cancel to them. A finished
 * install goes back to the main loop for the restart, while a failed one is answered from its own
 * thread.
 */
#include "updates/updater.hpp"

#include "glib/main_thread.hpp"
#include "page/page_scripts.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr auto first_check_delay = std::chrono::seconds(10);
constexpr auto check_interval = std::chrono::hours(6);

fs::path running_program() {
  std::error_code error;
  return fs::canonical("/proc/self/exe", error);
}

}  // namespace

struct Updater::Shared {
  UpdateSource source;
  Installation installation;
  PageScripts scripts;
  Restart restart;  // main thread only
  PendingUpdate pending;
  std::atomic<bool> stopped = false;
  std::atomic<bool> installing = false;
  std::atomic<bool> cancelled = false;  // the download under way is to stop
  std::string user_agent;

  // The agent is copied into the closure, so the returned function doesn't depend on this struct.
  Fetch fetch() const {
    return [agent = user_agent](const std::string& url, const DownloadLimits& limits) {
      return download(url, limits, agent);
    };
  }
};

Updater::Updater(UpdateSource source, PageScripts scripts, Restart restart) : shared_(std::make_shared<Shared>()) {
  start_downloads();
  // The version has to be read before the next line moves `source` away.
  shared_->user_agent = "Korvel/" + source.version;
  shared_->source = std::move(source);
  shared_->installation =
      find_installation(running_program(), fs::path(g_get_user_data_dir()), fs::path(g_get_user_cache_dir()));
  shared_->scripts = std::move(scripts);
  shared_->restart = std::move(restart);
}

Updater::~Updater() {
  shared_->stopped = true;
  shared_->cancelled = true;  // a download under way ends now rather than with the process
}

void Updater::cancel_install() const {
  if (shared_->installing) shared_->cancelled = true;
}

const PendingUpdate& Updater::pending() const { return shared_->pending; }

void Updater::start_checking() {
  // A build without an update key could never verify a package, so it offers none.
  if (shared_->source.public_key.empty()) return;
  std::thread([shared = shared_] {
    std::this_thread::sleep_for(first_check_delay);
    while (!shared->stopped) {
      const auto found = check_for_update(shared->source, shared->installation, shared->fetch(), shared->pending);
      // A check can outlast the Updater, so `stopped` is read again before the page is touched.
      if (found && !shared->stopped) {
        shared->scripts.run(page_callback_script(update_available_callback, update_info(*found)));
      }
      std::this_thread::sleep_for(check_interval);
    }
  }).detach();
}

UpdateInstaller Updater::installer() const {
  return [shared = shared_](FoundUpdate update, Responder responder) {
    // The exchange sets the flag and gives its old value in one step, so of two calls at once just
    // one starts a thread.
    if (shared->installing.exchange(true)) return responder.reject("The update is already being installed");
    // Clears a cancel left over from an earlier install. Once the Updater is gone the flag stays
    // set, so the install starts out cancelled.
    if (!shared->stopped) shared->cancelled = false;
    std::thread([shared, update = std::move(update), responder = std::move(responder)]() mutable {
      auto result =
          install_found_update(update, shared->source, shared->installation, shared->fetch(), &shared->cancelled);
      if (!result) {
        // Cleared before the answer, so a retry prompted by the rejection isn't refused as already
        // being installed.
        shared->installing = false;
        responder.reject(result.error());
        return;
      }
      // Main-loop tasks are copyable; the answer is not, so it travels behind a shared pointer.
      auto answer = std::make_shared<Responder>(std::move(responder));
      on_main_thread([shared, program = *result, answer] {
        shared->installing = false;
        if (shared->stopped) return;
        shared->restart(program, std::move(*answer));
      });
    }).detach();
  };
}

}  // namespace korvel
