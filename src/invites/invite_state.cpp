/*
 * Routes invite links from the first command line, later starts and new-URL events to the page. A
 * later start's URL is turned into an event payload, so it takes the same path as an event.
 * InviteState decides under its lock whether an invite goes now or waits; DeepLinks delivers after
 * the lock is released.
 */
#include "invites/invite_state.hpp"

#include "invites/deep_links.hpp"

#include <utility>

namespace korvel {

std::optional<std::string> InviteState::arrive(std::string invite) {
  std::lock_guard guard(lock_);
  if (page_ready_) return invite;
  pending_ = std::move(invite);
  return std::nullopt;
}

void InviteState::load_started() {
  std::lock_guard guard(lock_);
  page_ready_ = false;
}

std::optional<std::string> InviteState::load_finished() {
  std::lock_guard guard(lock_);
  page_ready_ = true;
  // The exchange empties the slot as it reads it, so the next load_finished, after a reload, does
  // not deliver the same invite twice.
  return std::exchange(pending_, std::nullopt);
}

namespace {

std::optional<std::string> start_invite(std::span<const std::string> arguments) {
  const auto url = command_line_url(arguments);
  if (!url) return std::nullopt;
  const std::string urls[] = {*url};
  return choose_invite(urls);
}

}  // namespace

// The start invite goes into the pending slot and nothing is delivered here: the first
// load_finished hands it over.
DeepLinks::DeepLinks(std::span<const std::string> start_arguments, Deliver deliver)
    : state_(start_invite(start_arguments)), deliver_(std::move(deliver)) {}

void DeepLinks::second_start(std::span<const std::string> arguments) {
  if (const auto url = command_line_url(arguments)) new_urls(new_url_event(*url));
}

void DeepLinks::new_urls(std::string_view payload) {
  auto invite = invite_from_event(payload);
  if (!invite) return;
  if (auto now = state_.arrive(std::move(*invite))) deliver_(*now);
}

void DeepLinks::load_finished() {
  if (const auto invite = state_.load_finished()) deliver_(*invite);
}

}  // namespace korvel
