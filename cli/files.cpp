#include "files.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <istream>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace brezlin::cli {
namespace {

namespace fs = std::filesystem;

std::string ErrorText() { return std::strerror(errno); }

using UniqueFd = pages::FileDescriptor;

// The temporary files being written, for InterruptCleanup. The mutex is held
// while one is created, renamed or removed, so the cleanup never misses one
// and never meets a rename half done.
struct Temporaries {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> open;  // folder descriptor, name
};

Temporaries& TheTemporaries() {
  static Temporaries temporaries;
  return temporaries;
}

void Forget(Temporaries& temporaries, int folder, const std::string& name) {
  std::erase(temporaries.open, std::pair(folder, name));
}

// A name for a temporary file beside `name`: hidden, and short enough for
// any file system even when `name` is as long as a name may be.
std::string TemporaryName(std::string_view name) {
  constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t kSuffix = 7;  // "." and six letters
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temporary(".");
  temporary += name.substr(0, NAME_MAX - 1 - kSuffix);
  temporary += '.';
  for (std::size_t i = 1; i < kSuffix; ++i) temporary += kLetters[random() % kLetters.size()];
  return temporary;
}

// A temporary file in `folder`, removed again unless it was renamed.
class TemporaryFile {
 public:
  TemporaryFile(int folder, std::string_view beside, mode_t mode) : folder_(folder) {
    Temporaries& temporaries = TheTemporaries();
    for (int attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
      std::string name = TemporaryName(beside);
      const std::lock_guard lock(temporaries.mutex);
      fd_ = UniqueFd(::openat(folder, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (fd_.valid()) {
        temporaries.open.emplace_back(folder, name);
        name_ = std::move(name);
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (name_.empty()) return;
    Temporaries& temporaries = TheTemporaries();
    const std::lock_guard lock(temporaries.mutex);
    ::unlinkat(folder_, name_.c_str(), 0);
    Forget(temporaries, folder_, name_);
  }

  [[nodiscard]] bool Created() const { return !name_.empty(); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  bool Close() { return fd_.Close(); }

  // Renames it to `name` in its folder; false with errno set when that failed.
  // With RENAME_NOREPLACE in `flags`, fails with EEXIST rather than replace a file.
  bool RenameTo(const std::string& name, unsigned flags) {
    Temporaries& temporaries = TheTemporaries();
    const std::lock_guard lock(temporaries.mutex);
    if (::renameat2(folder_, name_.c_str(), folder_, name.c_str(), flags) != 0) return false;
    Forget(temporaries, folder_, name_);
    name_.clear();
    return true;
  }

 private:
  int folder_;
  UniqueFd fd_;
  std::string name_;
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

// The same file, unchanged: what an editor checks before its own atomic save.
// The change time catches a write within the modification time's resolution
// that kept the size.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The folder a file is in, opened, and the file's name in it. Working from
// the folder's descriptor, a folder renamed or swapped for a link meanwhile
// cannot send the write elsewhere.
struct Place {
  UniqueFd folder;
  std::string name;
  std::string error;
  bool missing = false;
};

Place Locate(const fs::path& path, Links links) {
  Place place;
  fs::path folder;
  if (links == Links::kFollow) {
    // The link stays a link: work where it leads.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
      place.missing = errno == ENOENT;
      place.error = ErrorText();
      return place;
    }
    const fs::path target(real);
    ::free(real);
    folder = target.parent_path();
    place.name = target.filename().string();
  } else {
    folder = path.parent_path();
    if (folder.empty()) folder = ".";
    place.name = path.filename().string();
  }
  place.folder = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place.folder.valid()) place.error = ErrorText();
  return place;
}

// Reads what is left of `fd` into `bytes`, straight into its buffer sized
// for the `expected` bytes the file holds (it may have grown since), so that
// a page is copied once; false with errno set on failure.
bool ReadAll(int fd, std::string& bytes, std::size_t expected) {
  std::size_t used = bytes.size();
  bytes.resize(used + expected + 1);
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return true;
}

// The names of the extended attributes of `fd`, or nullopt with errno set.
std::optional<std::vector<std::string>> AttributeNames(int fd) {
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return std::nullopt;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  std::vector<std::string> list;
  for (std::size_t at = 0; at < names.size(); at += list.back().size() + 1) {
    list.emplace_back(names.c_str() + at);
  }
  return list;
}

// Copies every extended attribute of `from` to `to`: user attributes, the
// POSIX ACLs (system.posix_acl_access, .._default) and, as root, trusted and
// security ones; and drops those `to` got that `from` lacks (an ACL that the
// folder's default ACL gave it). Returns why that failed.
std::optional<std::string> CopyExtendedAttributes(int from, int to) {
  const auto names = AttributeNames(from);
  if (!names) {
    if (errno == ENOTSUP) return std::nullopt;  // a file system without them
    return "cannot list the extended attributes: " + ErrorText();
  }
  std::string value;
  for (const std::string& name : *names) {
    ssize_t got = -1;
    do {
      const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<std::size_t>(size));
      got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    } while (got < 0 && errno == ERANGE);
    if (got < 0 && errno == ENODATA) continue;  // removed meanwhile
    if (got < 0 ||
        ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0)
      return "cannot keep the extended attribute " + name + ": " + ErrorText();
  }
  const auto inherited = AttributeNames(to);
  if (!inherited) return "cannot list the extended attributes: " + ErrorText();
  for (const std::string& name : *inherited) {
    if (std::find(names->begin(), names->end(), name) != names->end()) continue;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA)
      return "cannot drop the extended attribute " + name + ": " + ErrorText();
  }
  return std::nullopt;
}

// Gives `to` what the file `from` (described by `original`) was: owner and
// group, extended attributes and ACLs, then the mode, last, because a change
// of owner clears the setuid and setgid bits. A page we cannot give its owner
// and group is left as it is: a new file would be ours, and a page the web
// server reads through its group could go dark.
std::optional<ReplaceFailure> KeepWhatItWas(int folder, const std::string& name, int from,
                                            const struct stat& original, int to) {
  if (::fchown(to, original.st_uid, original.st_gid) != 0) {
    struct stat now;
    if (::fstat(to, &now) != 0) return ReplaceFailure{false, ErrorText(), false};
    if (now.st_uid == original.st_uid && now.st_gid == original.st_gid) {
      // It has them already (a file system that keeps no owners, say).
    } else if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
      return ReplaceFailure{false, "not writable by you: left as it is", true};
    } else {
      return ReplaceFailure{
          false,
          now.st_uid != original.st_uid
              ? "owned by another user: left as it is, since a new file would be owned by you"
              : "its group is one you are not in: left as it is, since a new file would change "
                "its group",
          true};
    }
  }
  if (auto why = CopyExtendedAttributes(from, to)) return ReplaceFailure{false, *why, false};
  if (::fchmod(to, original.st_mode & 07777) != 0) return ReplaceFailure{false, ErrorText(), false};
  return std::nullopt;
}

ReplaceFailure Changed() { return {true, {}, false}; }
ReplaceFailure Failed(std::string why) { return {false, std::move(why), false}; }

}  // namespace

namespace {

// The file open as `fd` (or why it could not be opened), read whole.
FileContents ReadOpened(const UniqueFd& fd, std::size_t max_size) {
  FileContents contents;
  if (!fd.valid()) {
    contents.missing = errno == ENOENT;
    contents.error = ErrorText();
    return contents;
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    contents.error = ErrorText();
    return contents;
  }
  if (!S_ISREG(info.st_mode)) {
    contents.error = S_ISDIR(info.st_mode) ? "is a folder" : "not a regular file";
    return contents;
  }
  if (static_cast<std::size_t>(info.st_size) > max_size) {
    contents.error = TooLarge(max_size);
    return contents;
  }
  if (!ReadAll(fd.get(), contents.bytes, static_cast<std::size_t>(info.st_size))) {
    contents.error = ErrorText();
    contents.bytes.clear();
    return contents;
  }
  contents.status = info;
  return contents;
}

// Not blocking: a FIFO named like a page must not hang us.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

FileContents ReadFile(const fs::path& path, Links links, std::size_t max_size) {
  if (links == Links::kRefuse) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      FileContents contents;
      contents.missing = errno == ENOENT;
      contents.error = ErrorText();
      return contents;
    }
    if (S_ISLNK(info.st_mode)) {
      FileContents contents;
      contents.error = "is a symbolic link";
      return contents;
    }
  }
  return ReadOpened(
      UniqueFd(::open(path.c_str(), kReadFlags | (links == Links::kRefuse ? O_NOFOLLOW : 0))),
      max_size);
}

FileContents ReadFileAt(int folder, const std::string& name, std::size_t max_size) {
  const UniqueFd fd(::openat(folder, name.c_str(), kReadFlags | O_NOFOLLOW));
  if (!fd.valid() && errno == ELOOP) {
    FileContents contents;
    contents.error = "became a symbolic link while being read, not followed";
    return contents;
  }
  return ReadOpened(fd, max_size);
}

std::optional<ReplaceFailure> ReplaceFile(const fs::path& path, std::string_view bytes,
                                          const FileContents& as_read, Links links) {
  const Place place = Locate(path, links);
  if (!place.error.empty()) {
    if (place.missing && as_read.status) return Changed();  // deleted: it stays deleted
    return Failed(place.error);
  }
  return ReplaceFileAt(place.folder.get(), place.name, bytes, as_read);
}

std::optional<ReplaceFailure> ReplaceFileAt(int folder, const std::string& name,
                                            std::string_view bytes, const FileContents& as_read) {
  // The original, held open to copy its attributes and to see writes into it.
  UniqueFd original;
  if (as_read.status) {
    original =
        UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now;
    if (!original.valid() || ::fstat(original.get(), &now) != 0 || !SameFile(now, *as_read.status))
      return Changed();
  }

  TemporaryFile temporary(folder, name, as_read.status ? 0600 : 0644);
  if (!temporary.Created())
    return Failed("cannot create a temporary file next to it: " + ErrorText());
  if (!WriteAll(temporary.fd(), bytes) || ::fsync(temporary.fd()) != 0) return Failed(ErrorText());
  if (original.valid()) {
    if (auto failure = KeepWhatItWas(folder, name, original.get(), *as_read.status, temporary.fd()))
      return failure;
  }
  if (!temporary.Close()) return Failed(ErrorText());

  PauseForTests("written");
  unsigned flags = 0;
  if (original.valid()) {
    // The last look: the name still leads to the file read, and nobody wrote into it.
    struct stat there;
    struct stat now;
    if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        there.st_dev != as_read.status->st_dev || there.st_ino != as_read.status->st_ino ||
        ::fstat(original.get(), &now) != 0 || !SameFile(now, *as_read.status)) {
      return Changed();
    }
  } else {
    flags = RENAME_NOREPLACE;
  }
  if (!temporary.RenameTo(name, flags)) {
    if (errno == EEXIST) return Changed();
    return Failed(ErrorText());
  }
  // The rename itself reaches the disk with the folder.
  if (::fsync(folder) != 0 && errno != EINVAL)
    return Failed("the folder could not be flushed after the rename: " + ErrorText());
  return std::nullopt;
}

namespace {

// Removes the temporary files and ends the program as `signal` would. The
// lock is never released: no other thread starts or finishes a rename after it.
[[noreturn]] void RemoveTemporariesAndEnd(int signal) {
  Temporaries& temporaries = TheTemporaries();
  temporaries.mutex.lock();
  for (const auto& [folder, name] : temporaries.open) ::unlinkat(folder, name.c_str(), 0);
  ::signal(signal, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void Watch(int signals, int stop) {
  pollfd waiting[] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waiting[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signals, &info, sizeof info) == sizeof info)
      RemoveTemporariesAndEnd(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace

InterruptCleanup::InterruptCleanup() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGHUP);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &interrupts, &old_mask_);
  signals_ = ::signalfd(-1, &interrupts, SFD_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (signals_ >= 0 && stop_ >= 0) {
    watcher_ = std::thread(Watch, signals_, stop_);
  } else {
    // Without a watcher the signals act as they did: no cleanup, but no deafness either.
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
}

InterruptCleanup::~InterruptCleanup() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_, &one, sizeof one);
    watcher_.join();
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  if (signals_ >= 0) ::close(signals_);
  if (stop_ >= 0) ::close(stop_);
}

bool StandardInput::Open(Streams& streams, std::size_t max_size) {
  const auto unreadable = [this] { return Fail("cannot read standard input"); };
  const auto too_large = [this, max_size] {
    return Fail("standard input: " + TooLarge(max_size) + "; stopped reading there");
  };
  if (streams.mapped_in) {
    if (streams.mapped_in->size() > max_size) return too_large();
    // main() mapped the regular file that is standard input; read it by descriptor.
    struct stat info;
    const off_t position = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode) && position >= 0 &&
        static_cast<std::size_t>(info.st_size) - static_cast<std::size_t>(position) ==
            streams.mapped_in->size()) {
      source_ = std::make_unique<pages::FileSource>(
          STDIN_FILENO, static_cast<std::size_t>(position), streams.mapped_in->size());
    } else {
      source_ = std::make_unique<pages::MemorySource>(*streams.mapped_in);
    }
    return true;
  }
  if (spool_.ok()) {
    char buffer[64 * 1024];
    std::string_view unwritten;
    while (streams.in.read(buffer, sizeof buffer) || streams.in.gcount() > 0) {
      const std::string_view piece(buffer, static_cast<std::size_t>(streams.in.gcount()));
      const std::size_t before = spool_.size();
      if (piece.size() > max_size - before) return too_large();
      if (!spool_.Append(piece)) {
        unwritten = piece.substr(spool_.size() - before);
        break;
      }
    }
    if (streams.in.bad()) return unreadable();
    if (spool_.ok()) {
      source_ = std::make_unique<pages::FileSource>(spool_.fd(), 0, spool_.size());
      return true;
    }
    // No room on disk: the page comes into memory, as it did before streaming.
    pages::FileSource spooled(spool_.fd(), 0, spool_.size());
    bytes_ = spooled.Read(0, spool_.size());
    if (spooled.failed()) return unreadable();
    bytes_ += unwritten;
  }
  // What is left comes into memory, as much of it as may.
  char buffer[64 * 1024];
  while (streams.in.read(buffer, sizeof buffer) || streams.in.gcount() > 0) {
    const auto size = static_cast<std::size_t>(streams.in.gcount());
    if (size > max_size - bytes_.size()) return too_large();
    bytes_.append(buffer, size);
  }
  if (streams.in.bad()) return unreadable();
  source_ = std::make_unique<pages::MemorySource>(bytes_);
  return true;
}

void PauseForTests([[maybe_unused]] std::string_view point) {
#ifdef BREZLIN_TEST_HOOKS
  static const char* const setting = std::getenv("BREZLIN_TEST_PAUSE");
  if (setting == nullptr) return;
  const std::string_view value(setting);
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos || value.substr(0, colon) != point) return;
  const std::string folder(value.substr(colon + 1));
  const UniqueFd paused(
      ::open((folder + "/paused").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  // Whoever removes "go" goes on: one waiting thread per file the test makes.
  const std::string go = folder + "/go";
  while (::unlink(go.c_str()) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#endif
}

bool FailsRun(const pages::TreeProblem& problem, bool strict) {
  return strict || problem.kind == pages::TreeProblemKind::kUnread;
}

std::string LinksNotFollowed(const std::vector<pages::TreeProblem>& problems) {
  std::size_t outside = 0;
  std::size_t dangling = 0;
  for (const pages::TreeProblem& problem : problems) {
    outside += problem.kind == pages::TreeProblemKind::kLinkOutside ? 1 : 0;
    dangling += problem.kind == pages::TreeProblemKind::kDanglingLink ? 1 : 0;
  }
  if (outside + dangling == 0) return {};
  std::string line = "; " + std::to_string(outside + dangling) +
                     (outside + dangling == 1 ? " symbolic link" : " symbolic links") +
                     " not followed (";
  if (outside > 0) line += std::to_string(outside) + " to outside the folders given";
  if (outside > 0 && dangling > 0) line += ", ";
  if (dangling > 0) line += std::to_string(dangling) + " dangling";
  return line + ")";
}

}  // namespace brezlin::cli
