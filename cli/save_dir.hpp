#pragma once
// Where received files go: one directory the person named, opened once, and every file made
// relative to it. A file arrives in a hidden partial file of its own, made new (never an existing
// file, never through a symbolic link) and renamed to its own name only once it is whole, to a
// name no file has yet: nothing in the directory is ever overwritten, and a file that stops
// half-way leaves nothing behind.
#include "file_names.hpp"

#include "common/result.hpp"
#include "protocol/bytes.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace korvel::cli {

// A file descriptor, closed at the end.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class PartialFile;

class SaveDir {
 public:
  // The directory, which must exist; a symbolic link to one is fine, since the person named it.
  static Result<SaveDir> open(const std::string& path);

  // A new, empty hidden file in the directory to receive one file into.
  Result<PartialFile> begin() const;
  const std::string& path() const { return path_; }

 private:
  SaveDir(std::shared_ptr<Fd> fd, std::string path, unsigned mode)
      : fd_(std::move(fd)), path_(std::move(path)), mode_(mode) {}
  std::shared_ptr<Fd> fd_;
  std::string path_;
  unsigned mode_;
};

// One file being received: removed at the end unless finish() gave it its name.
class PartialFile {
 public:
  PartialFile(PartialFile&& other) noexcept
      : dir_(std::move(other.dir_)), file_(std::move(other.file_)), name_(std::move(other.name_)), mode_(other.mode_) {
    other.name_.clear();
  }
  PartialFile& operator=(PartialFile&&) noexcept;
  ~PartialFile();

  Result<void> write(protocol::ByteView data);
  // The file is whole: it takes the first free name of numbered_name(name, 0, 1, …), which is
  // given back. Never replaces a file, a link or anything else of that name.
  Result<std::string> finish(std::string_view name);
  // Removes it now.
  void discard();

 private:
  friend class SaveDir;
  PartialFile(std::shared_ptr<Fd> dir, Fd file, std::string name, unsigned mode)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)), mode_(mode) {}

  std::shared_ptr<Fd> dir_;
  Fd file_;
  std::string name_;  // the hidden name; empty once finished or removed
  unsigned mode_;     // once whole
};

}  // namespace korvel::cli
