#include "settings/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace korvel {

namespace {

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

// Closes and removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& file) {
    // A name of its own for each write: two programs saving at once (two instances without a
    // session bus to find each other) must never write through one shared temporary file.
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) path_ = name.data();
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // The descriptor is closed by now; report whether closing worked.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void renamed() { path_.clear(); }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  const auto folder = file.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Failure{"cannot create " + folder.string() + ": " + error.message()};
  }
  TemporaryFile temporary(file);
  if (temporary.fd() < 0) return Failure{describe("cannot write", file.string() + ".*", errno)};
  // mkostemp makes the file private; the settings and window state are readable as before.
  if (::fchmod(temporary.fd(), 0644) != 0) return Failure{describe("cannot write", temporary.path(), errno)};
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(temporary.fd(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{describe("cannot write", temporary.path(), errno)};
    written += static_cast<size_t>(n);
  }
  // The new content must be on disk before the rename makes it the file.
  if (::fsync(temporary.fd()) != 0) return Failure{describe("cannot write", temporary.path(), errno)};
  if (!temporary.close()) return Failure{describe("cannot write", temporary.path(), errno)};
  if (::rename(temporary.path().c_str(), file.c_str()) != 0) return Failure{describe("cannot replace", file, errno)};
  temporary.renamed();
  // And the rename itself must survive a power cut. The file is already replaced whatever this
  // answers, so a folder that cannot be synced is not reported as a failed write.
  const int directory = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return {};
}

}  // namespace korvel
