#pragma once
// The update check and the install command's work, apart from threads and the window: what to
// fetch, what makes an offer, and the order of download, verification and install.
#include "updates/http_download.hpp"
#include "updates/installation.hpp"
#include "updates/pending_update.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace korvel {

// The largest package downloaded; the program's bundle is a few megabytes.
inline constexpr std::size_t package_size_limit = 256 * 1024 * 1024;

// Where updates come from and what they are checked against; fixed when the program is built.
struct UpdateSource {
  std::string version;     // the running program's
  std::string endpoint;    // the manifest's address
  std::string public_key;  // a minisign public-key file in standard base64 (usually 152 characters)
  std::chrono::seconds stall_timeout{30};
  // The longest a package download may take in all (the manifest has a minute).
  std::chrono::seconds package_time_limit{30 * 60};
};

inline constexpr std::chrono::seconds manifest_time_limit{60};

// The built program's source: its version, the server origin's manifest and the update key.
UpdateSource built_update_source();

// The body fetched from `url`, or why there is none.
using Fetch = std::function<Result<std::string>(const std::string& url, const DownloadLimits& limits)>;

// One check: fetches and validates the manifest; when it offers a version above the running one
// it is stored in `pending` and returned. Any failure is no update, and so is an installation
// that could not install one (the page would end its chat for an install that cannot happen).
std::optional<FoundUpdate> check_for_update(const UpdateSource& source, const Installation& installation,
                                            const Fetch& fetch, PendingUpdate& pending);

// Downloads, verifies and installs `update`: the program to start next, or the error text for
// the page. Nothing is installed unless the signature verifies.
// `cancelled`, when set from another thread, stops the download.
Result<std::filesystem::path> install_found_update(const FoundUpdate& update, const UpdateSource& source,
                                                   const Installation& installation, const Fetch& fetch,
                                                   const std::atomic<bool>* cancelled = nullptr);

}  // namespace korvel
