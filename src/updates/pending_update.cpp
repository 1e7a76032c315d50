/*
 * Hands the latest found update between threads as copies made under one lock, and reduces an
 * update to what the page needs.
 */
#include "updates/pending_update.hpp"

namespace korvel {

Json update_info(const FoundUpdate& update) {
  return Json{{"version", update.version}, {"notes", update.notes ? Json(*update.notes) : Json(nullptr)}};
}

void PendingUpdate::store(FoundUpdate update) {
  std::lock_guard guard(lock_);
  update_ = std::move(update);
}

std::optional<FoundUpdate> PendingUpdate::get() const {
  std::lock_guard guard(lock_);
  return update_;
}

}  // namespace korvel
