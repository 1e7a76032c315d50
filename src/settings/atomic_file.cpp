#include "settings/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace korvel {

namespace {

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

std::optional<std::string> write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  const auto folder = file.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return "cannot create " + folder.string() + ": " + error.message();
  }
  const std::filesystem::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return describe("cannot write", temporary, errno);
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return describe("cannot write", temporary, error);
    }
    written += static_cast<size_t>(n);
  }
  // The new content must be on disk before the rename makes it the file.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return describe("cannot write", temporary, error);
  }
  if (::close(fd) != 0) return describe("cannot write", temporary, errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return describe("cannot replace", file, errno);
  return std::nullopt;
}

}  // namespace korvel
