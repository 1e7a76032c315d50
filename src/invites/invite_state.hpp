#pragma once
// Invites on their way to the page. One that arrives before the page has finished loading waits
// (only the latest); once the page is ready they go straight to it, and during a reload they
// wait again.
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

// One lock around the pending invite and the page-ready flag. The lock is never held while an
// invite is delivered: each call hands back what is to be delivered instead.
class InviteState {
 public:
  explicit InviteState(std::optional<std::string> pending) : pending_(std::move(pending)) {}

  // An invite arrived: returned when the page is ready for it now, otherwise kept (replacing an
  // earlier pending one).
  std::optional<std::string> arrive(std::string invite);
  void load_started();
  // The page is ready: the pending invite, taken out, if there was one.
  std::optional<std::string> load_finished();

 private:
  std::mutex lock_;
  std::optional<std::string> pending_;
  bool page_ready_ = false;
};

// The deep-link handling of the running program, on the main thread: the invite it was started
// with, later starts' command lines, and the page's load events. `deliver` shows the window and
// hands the invite to the page; it is never called with the lock held.
class DeepLinks {
 public:
  using Deliver = std::function<void(const std::string& invite)>;

  DeepLinks(std::span<const std::string> start_arguments, Deliver deliver);

  // A later start's arguments: raise the new-URL event when its command line counts.
  void second_start(std::span<const std::string> arguments);
  // The new-URL event: a JSON array of URL strings.
  void new_urls(std::string_view payload);
  void load_started() { state_.load_started(); }
  void load_finished();

 private:
  InviteState state_;
  Deliver deliver_;
};

}  // namespace korvel
