// Reading and replacing whole files, for the commands that change pages.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands.h"
#include "site/file_tree.h"
#include "stream/page_stream.h"

namespace brezlin::cli {

// Whether a problem of the walk fails the run: a link that was not followed
// holds nothing that was left unread, so only --strict makes it one.
[[nodiscard]] bool FailsRun(const pages::TreeProblem& problem, bool strict);

// The links a walk did not follow, for the summary line, or empty when there
// were none:
//   "; 2 symbolic links not followed (1 to outside the folders given, 1 dangling)"
[[nodiscard]] std::string LinksNotFollowed(const std::vector<pages::TreeProblem>& problems);

// Whether the last part of a path may be a symbolic link.
enum class Links {
  kFollow,  // a page: the link stays a link and the file it leads to is read and replaced
  kRefuse,  // a file of our own (brezlin.js): a link, or anything but a regular file, is an error
};

struct FileContents {
  std::string bytes;
  std::string error;  // "Permission denied", ...; empty when read
  // What the file was when read: device, inode, size, times, owner, mode,
  // number of names. Empty when it was not read.
  std::optional<struct stat> status;
  bool missing = false;  // there is no file there; `error` says so too
};

// ReadFile()
//
// The whole file at `path`, or why it could not be read. Never blocks on a
// FIFO and never reads a folder or a device, nor a file larger than
// `max_size` (TooLarge() says so).
[[nodiscard]] FileContents ReadFile(const std::filesystem::path& path, Links links,
                                    std::size_t max_size);

// The same for the file `name` in the open folder `folder` (see
// pages::OpenFolderOf()), never through a link.
[[nodiscard]] FileContents ReadFileAt(int folder, const std::string& name, std::size_t max_size);

struct ReplaceFailure {
  // Someone else wrote, replaced or deleted the file after `as_read` (or
  // made one where there was none): theirs is kept.
  bool changed = false;
  std::string why;  // otherwise: what failed, "No space left on device", ...
  // `why` says it all ("not writable by you: left as it is"): the file is
  // someone else's and a new one could not be given its owner and group.
  bool not_ours = false;
};

// ReplaceFile()
//
// Writes `bytes` to a temporary file next to the file `path` leads to,
// flushes it to the disk, gives it the owner and group (when we may), the
// mode bits (setuid, setgid and sticky too), the POSIX ACLs and the other
// extended attributes of the original, and renames it over the original,
// so a crash or a full disk leaves either the old file or the new one,
// never half of one. A file whose owner or group the new one could not
// get (run as another user than its owner) is left as it is: `not_ours`.
// Just before the rename the file there must still be
// the one `as_read` describes; a file that was missing must still be
// missing, and is created with mode 0644 minus the umask. Nothing is
// changed when it fails; the temporary file is removed, also on SIGINT or
// SIGTERM while an InterruptCleanup exists.
//   const FileContents page = ReadFile("site/index.html");
//   if (const auto failure = ReplaceFile("site/index.html", protected_page, page)) ...
[[nodiscard]] std::optional<ReplaceFailure> ReplaceFile(const std::filesystem::path& path,
                                                        std::string_view bytes,
                                                        const FileContents& as_read,
                                                        Links links = Links::kFollow);

// The same for the file `name` in the open folder `folder`, as read by ReadFileAt().
[[nodiscard]] std::optional<ReplaceFailure> ReplaceFileAt(int folder, const std::string& name,
                                                          std::string_view bytes,
                                                          const FileContents& as_read);

// InterruptCleanup
//
// While one exists, SIGINT, SIGTERM and SIGHUP (a closed terminal) first
// remove the temporary files of every ReplaceFile() under way and then end
// the program as the signal would (status 130, 143 or 129 in the shell); a
// rename already under way ends first, so each file is the old one or the
// new one. Create it before starting the threads that write (they inherit
// the blocked signals); a signal that comes while it ends is acted on once
// it is gone.
class InterruptCleanup {
 public:
  InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  ~InterruptCleanup();

 private:
  sigset_t old_mask_;
  int signals_ = -1;  // signalfd of SIGHUP, SIGINT and SIGTERM
  int stop_ = -1;     // eventfd that ends the watcher
  std::thread watcher_;
};

// StandardInput
//
// Standard input as a page that can be read again: the regular file it is
// (main() maps it), else what came down the pipe kept in a spool, else, when
// no temporary file can be written, in memory.
class StandardInput {
 public:
  // False when standard input could not be read, or brings more than
  // `max_size` bytes: why() says which. An endless input stops there.
  [[nodiscard]] bool Open(Streams& streams, std::size_t max_size);
  [[nodiscard]] pages::PageSource& source() { return *source_; }
  [[nodiscard]] const std::string& why() const { return why_; }

 private:
  bool Fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

  std::string why_;
  pages::Spool spool_;
  std::string bytes_;
  std::unique_ptr<pages::PageSource> source_;
};

// PauseForTests()
//
// Only in builds with tests: when the environment variable
// BREZLIN_TEST_PAUSE is `POINT:FOLDER` and `point` is POINT, creates
// FOLDER/paused and waits until it can remove a file FOLDER/go, so a test
// can change a file, or send a signal, at a known moment. Points: "listed"
// (the walk is done, a page not yet opened), "read" (a page was read,
// nothing written yet) and "written" (its temporary file is complete, not
// yet renamed).
void PauseForTests(std::string_view point);

}  // namespace brezlin::cli
