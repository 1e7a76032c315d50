#include "save_dir.hpp"

#include "protocol/crypto.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel::cli {

namespace {

// Tries before giving up on finding a free name.
constexpr unsigned MAX_NUMBER = 9999;

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Result<SaveDir> SaveDir::open(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Failure{"cannot use " + path + " to save files: " + error_text(errno)};
  if (faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return Failure{"cannot save files in " + path + ": " + error_text(errno)};
  }
  // The mode new files get (their umask decides), read once: umask can only be read by setting it.
  mode_t mask = umask(0);
  umask(mask);
  return SaveDir(std::make_shared<Fd>(std::move(fd)), path, 0666 & ~mask);
}

Result<PartialFile> SaveDir::begin() const {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = protocol::random_bytes(8);
    if (!suffix) return Failure{suffix.error()};
    std::string name = ".korvel-" + protocol::to_hex(*suffix) + ".part";
    // Made new, only readable by this user until it is whole, and never through a link.
    int fd = openat(fd_->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PartialFile(fd_, Fd(fd), std::move(name), mode_);
    if (errno != EEXIST) return Failure{error_text(errno)};
  }
  return Failure{"no free name for a partial file"};
}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    mode_ = other.mode_;
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

PartialFile::~PartialFile() { discard(); }

void PartialFile::discard() {
  if (name_.empty() || !dir_) return;
  file_ = Fd();
  unlinkat(dir_->get(), name_.c_str(), 0);
  name_.clear();
}

Result<void> PartialFile::write(protocol::ByteView data) {
  if (name_.empty()) return Failure{"the file is closed"};
  const auto* next = reinterpret_cast<const char*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t written = ::write(file_.get(), next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return Failure{error_text(written < 0 ? errno : ENOSPC)};
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

Result<std::string> PartialFile::finish(std::string_view name) {
  if (name_.empty()) return Failure{"the file is closed"};
  // Names come made safe (no "/", no dots at the ends); one that still names a path is refused
  // here too, since nothing else stands between it and a file outside the directory.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name == "." || name == "..") {
    return Failure{"not a file name"};
  }
  // Readable as the person's own new files are, now that it is whole.
  fchmod(file_.get(), mode_);
  if (close(file_.release()) != 0) return Failure{error_text(errno)};
  for (unsigned n = 0; n <= MAX_NUMBER; ++n) {
    std::string target = numbered_name(name, n);
    // Renamed only where nothing of that name exists: no file, no link, no directory.
    if (renameat2(dir_->get(), name_.c_str(), dir_->get(), target.c_str(), RENAME_NOREPLACE) == 0) {
      name_.clear();
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return Failure{error_text(errno)};
    // A file system without that kind of rename: a new hard link refuses an existing name too.
    if (linkat(dir_->get(), name_.c_str(), dir_->get(), target.c_str(), 0) == 0) {
      unlinkat(dir_->get(), name_.c_str(), 0);
      name_.clear();
      return target;
    }
    if (errno != EEXIST) return Failure{error_text(errno)};
  }
  return Failure{"every name like it is taken"};
}

}  // namespace korvel::cli
