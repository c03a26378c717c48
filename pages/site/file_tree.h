// Finding the files of a site and working through them on all cores, in
// path order, without following a link out of the folders given.
//   const FileList list = ListFiles({"public"}, [](std::string_view name) { return true; });
//   ForEachInOrder(list.files.size(), DefaultJobs(), work, report);
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brezlin::pages {

// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileDescriptor();
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes it; false with errno set when the close failed (NFS reports write errors there).
  bool Close();

 private:
  int fd_ = -1;
};

// What a problem of the walk leaves unread. A link that is not followed
// holds nothing the walk may read, so whether it fails a run is the
// caller's choice; anything else is a file or folder that should have been
// read.
enum class TreeProblemKind {
  kUnread,        // missing, unreadable, a loop, ...
  kLinkOutside,   // a link that leads outside the folders given
  kDanglingLink,  // a link that leads to nothing
};

struct TreeProblem {
  std::filesystem::path path;
  std::string why;  // for "path: why"
  TreeProblemKind kind = TreeProblemKind::kUnread;
};

using FileId = std::pair<dev_t, ino_t>;

struct LastFolder;

struct FileList {
  std::vector<std::filesystem::path> files;  // sorted within each root, each file once
  std::vector<TreeProblem>
      problems;  // roots that do not exist, loops, links not followed, unreadable folders
  // How files[i] was found, for OpenFolderOf(): the root it was found under
  // and the way from there (empty for a root that is a file).
  std::vector<std::size_t> root_of;
  std::vector<std::filesystem::path> way;
  std::vector<std::filesystem::path> roots;
  std::vector<FileId> folders;  // the roots that are folders: links may lead only into them
  // The folder OpenFolderOf() reached last, kept open for the next file in
  // it: the files of a folder are listed together, and walking to a deep
  // folder again for each of them cost more than reading its pages.
  std::shared_ptr<LastFolder> last_folder;
};

// ListFiles()
//
// The files named by `roots`: a root that is a file is taken whatever its
// name; a folder is searched recursively for files whose name `wanted`
// accepts. A root may be a symbolic link; a link inside a folder is followed
// only where it leads into one of the folders given, else it is a problem
// (kLinkOutside); a link to nothing is one too (kDanglingLink).
// A link that leads back into a folder being searched, and a bind mount of
// a folder inside itself, are problems, not hangs; a file reached twice is
// listed once. Paths keep the form they were found by (root / relative path)
// and may be longer than PATH_MAX: the walk goes a folder descriptor at a time.
[[nodiscard]] FileList ListFiles(const std::vector<std::filesystem::path>& roots,
                                 const std::function<bool(std::string_view file_name)>& wanted);

struct FileFolder {
  FileDescriptor folder;  // the folder the file is in
  std::string name;       // the file's name in it
  std::string error;      // why it could not be reached; the rest is empty then
};

// OpenFolderOf()
//
// The folder of `list.files[i]`, reached again the way the walk found it, a
// folder descriptor at a time and without following a link, so a page or a
// folder swapped for a link since the walk cannot send us elsewhere; a link
// found now is followed only where it leads into the folders given, checked
// on the folder it opened. The folder last reached is kept open for the
// files after it in the same folder (FileList::last_folder): a folder
// swapped after that keeps being the one reached. A root that is a file is
// the user's choice and is followed wherever it leads. Open the file itself
// with O_NOFOLLOW.
[[nodiscard]] FileFolder OpenFolderOf(const FileList& list, std::size_t i);

// True for names ending in one of `extensions` (".html"), in any case.
[[nodiscard]] bool HasExtension(std::string_view file_name,
                                std::initializer_list<std::string_view> extensions);

// The number of threads to use when the user gave none: the cores.
[[nodiscard]] unsigned DefaultJobs();

// ForEachInOrder()
//
// Calls `work(i)` for every i below `count` on up to `jobs` threads (0:
// the cores; `work` must be safe to call from several threads at once) and
// hands each result to `done`, one at a time
// and in order of i, as soon as those before it are done, so output comes as
// it is made and in the same order on any number of cores. Only a few
// results wait at any time: a thread does not start item i before item
// i - 4 * jobs was handed on.
//   ForEachInOrder<std::string>(files.size(), jobs, [&](std::size_t i) { return Check(i); },
//                               [&](std::size_t, std::string& report) { out << report; });
template <typename Result>
void ForEachInOrder(std::size_t count, unsigned jobs,
                    const std::function<Result(std::size_t)>& work,
                    const std::function<void(std::size_t, Result&)>& done) {
  if (jobs == 0) jobs = DefaultJobs();
  const std::size_t threads = std::min<std::size_t>(count, jobs);
  const std::size_t window = 4 * std::max<std::size_t>(threads, 1);
  std::vector<std::optional<Result>> slots(window);
  std::mutex mutex;
  std::condition_variable room;
  std::size_t next = 0;
  std::size_t handed = 0;  // results before this one went to `done`
  bool handing = false;    // a thread is calling `done`
  const auto run = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      room.wait(lock, [&] { return next >= count || next < handed + window; });
      if (next >= count) return;
      const std::size_t i = next++;
      lock.unlock();
      Result result = work(i);
      lock.lock();
      slots[i % window] = std::move(result);
      if (handing) continue;
      handing = true;
      while (handed < count && slots[handed % window]) {
        Result ready = std::move(*slots[handed % window]);
        slots[handed % window].reset();
        lock.unlock();
        done(handed, ready);
        lock.lock();
        ++handed;
        room.notify_all();
      }
      handing = false;
    }
  };
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
}

}  // namespace brezlin::pages
