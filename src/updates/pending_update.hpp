#pragma once
// The newest update a check has found, kept for the whole run until the person installs it.
#include "json/strict_json.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace korvel {

struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// {"version": …, "notes": … or null}: what the page is shown of an update.
Json update_info(const FoundUpdate& update);

// One lock around an optional update. The lock is held only to read or replace it.
class PendingUpdate {
 public:
  // Replaces any earlier one: the newest check wins.
  void store(FoundUpdate update);
  std::optional<FoundUpdate> get() const;

 private:
  mutable std::mutex lock_;
  std::optional<FoundUpdate> update_;
};

}  // namespace korvel
