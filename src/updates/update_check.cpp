/*
 * Decides whether a newer version is on offer and carries out its installation. A check compares
 * the manifest's version with the running one and stores an offer in `pending`; an install later
 * takes such an update, downloads its package, verifies it and passes it to the installer for this
 * kind of installation. Network access goes through the `fetch` argument.
 */
#include "updates/update_check.hpp"

#include "config/build_config.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/semantic_version.hpp"
#include "updates/update_key.hpp"

namespace korvel {

UpdateSource built_update_source() {
  return UpdateSource{
      .version = std::string(build::version),
      .endpoint = std::string(build::server_origin) + "/downloads/update.json",
      .public_key = std::string(update_public_key),
  };
}

std::optional<FoundUpdate> check_for_update(const UpdateSource& source, const Installation& installation,
                                            const Fetch& fetch, PendingUpdate& pending) {
  const auto running = parse_semantic_version(source.version);
  // Tested before the fetch, so an installation that can't be updated makes no request.
  if (!running || !can_install(installation)) return std::nullopt;
  const auto install_kind = kind_name(installation.kind);
  auto manifest = fetch(source.endpoint, DownloadLimits{"application/json", manifest_size_limit, source.stall_timeout,
                                                        manifest_time_limit});
  if (!manifest) return std::nullopt;
  auto read = read_manifest(*manifest, platform_keys(install_kind));
  if (!read) return std::nullopt;
  FoundUpdate* update = &*read;
  const auto offered = parse_semantic_version(update->version);
  // Build metadata doesn't count, so 1.2.0+5 is not offered to 1.2.0. Returning here leaves an
  // earlier offer in `pending` untouched.
  if (!offered || *offered <= *running) return std::nullopt;  // older versions are never offered
  // Stores a copy, so it must come before the move below empties `update`.
  pending.store(*update);
  return std::move(*update);
}

Result<std::filesystem::path> install_found_update(const FoundUpdate& update, const UpdateSource& source,
                                                   const Installation& installation, const Fetch& fetch,
                                                   const std::atomic<bool>* cancelled) {
  if (installation.kind == InstallKind::none) {
    return Failure{"This copy of Korvel wasn't installed from a package, so it can't update itself"};
  }
  auto package = fetch(update.url, DownloadLimits{"application/octet-stream", package_size_limit, source.stall_timeout,
                                                  source.package_time_limit, cancelled});
  if (!package) return Failure{package.error()};
  // Cancelled as the last bytes came in: the person asked for nothing to be installed.
  if (cancelled != nullptr && *cancelled) return Failure{std::string(download_cancelled)};
  const auto& bytes = *package;
  // The verified bytes are the same ones in memory that go to the installer, with no second
  // download or read between.
  if (const auto verified = verify_minisign(bytes, update.signature, source.public_key); !verified) {
    return Failure{verified.error()};
  }
  // `none` was turned away at the top, so anything but a bundle is installed as a deb.
  return installation.kind == InstallKind::bundle ? install_bundle(bytes, update.version, installation)
                                                  : install_deb(bytes, update.version, installation);
}

}  // namespace korvel
