#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brezlin::cli {
namespace {

namespace fs = std::filesystem;

std::string ErrorText() { return std::strerror(errno); }

// Closes and removes a temporary file unless told it was renamed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {
    fd_ = ::mkstemp(path_.data());
    created_ = fd_ >= 0;
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !renamed_) ::unlink(path_.c_str());
  }

  [[nodiscard]] bool Opened() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Closes the file; false with errno set when the close failed.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void Renamed() { renamed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool renamed_ = false;
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

FileContents ReadFile(const fs::path& path) {
  FileContents contents;
  // Not blocking: a FIFO named like a page must not hang us.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    contents.error = ErrorText();
    return contents;
  }
  struct stat info;
  const bool known = ::fstat(fd, &info) == 0;
  if (!known || !S_ISREG(info.st_mode)) {
    contents.error = !known                  ? ErrorText()
                     : S_ISDIR(info.st_mode) ? "is a folder"
                                             : "not a regular file";
    ::close(fd);
    return contents;
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      contents.error = ErrorText();
      contents.bytes.clear();
      break;
    }
    if (got == 0) break;
    contents.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return contents;
}

std::optional<std::string> ReplaceFile(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  // The link stays a link: write where it leads.
  fs::path target = fs::weakly_canonical(path, error);
  if (error) return error.message();
  struct stat original;
  const bool exists = ::stat(target.c_str(), &original) == 0;
  if (!exists && errno != ENOENT) return ErrorText();

  // A hidden name in the same folder, so the rename cannot cross file systems.
  std::string name(".");
  name += target.filename().string();
  name += ".XXXXXX";
  TemporaryFile temporary((target.parent_path() / name).string());
  if (!temporary.Opened()) return "cannot create a temporary file next to it: " + ErrorText();
  if (!WriteAll(temporary.fd(), bytes) || ::fsync(temporary.fd()) != 0) return ErrorText();
  if (exists) {
    if (::fchmod(temporary.fd(), original.st_mode & 07777) != 0) return ErrorText();
    // Keeps the owner when we may (as root); otherwise the file becomes ours, as with sed -i.
    [[maybe_unused]] const int ignored = ::fchown(temporary.fd(), original.st_uid, original.st_gid);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(temporary.fd(), 0644 & ~mask) != 0) return ErrorText();
  }
  if (!temporary.Close()) return ErrorText();
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) return ErrorText();
  temporary.Renamed();
  // The rename itself reaches the disk with the folder.
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return std::nullopt;
}

}  // namespace brezlin::cli
