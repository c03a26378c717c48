#include "site/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace brezlin::pages {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileDescriptor::Close() { return ::close(std::exchange(fd_, -1)) == 0; }

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkOutside =
    "symbolic link to outside the folders given, not followed";
constexpr std::string_view kDanglingLink = "dangling symbolic link, not followed";
constexpr int kMostLinks = 40;  // as the kernel allows in one path

std::string ErrorText() { return std::strerror(errno); }

FileId IdOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// True when the folder `fd` is one of `folders` or inside one: its parents
// are climbed by "..", so it works at any depth and sees the folder that is
// open, not one that a path names.
bool IsInside(int fd, const std::vector<FileId>& folders) {
  FileDescriptor current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  struct stat info;
  if (!current.valid() || ::fstat(current.get(), &info) != 0) return false;
  for (;;) {
    if (std::find(folders.begin(), folders.end(), IdOf(info)) != folders.end()) return true;
    FileDescriptor parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parent_info;
    if (!parent.valid() || ::fstat(parent.get(), &parent_info) != 0) return false;
    if (IdOf(parent_info) == IdOf(info)) return false;  // the root of all
    current = std::move(parent);
    info = parent_info;
  }
}

// Opens `name` in `folder` as a folder without following a link; sets errno
// to ELOOP when it is one.
FileDescriptor OpenFolderAt(int folder, const std::string& name) {
  return FileDescriptor(
      ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Where the link `name` in `folder` leads: the folder the last link of the
// chain is in and the name there, once checked to be inside `folders`.
FileFolder FollowLink(int folder, std::string name, const std::vector<FileId>& folders) {
  FileFolder found;
  FileDescriptor at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (int links = 0;; ++links) {
    struct stat info;
    if (::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      found.error = ErrorText();
      return found;
    }
    if (!S_ISLNK(info.st_mode)) break;
    if (links == kMostLinks) {
      found.error = "symbolic link loop, not followed";
      return found;
    }
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(at.get(), name.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
      found.error = length < 0 ? ErrorText() : "changed while being read";
      return found;
    }
    target.resize(static_cast<std::size_t>(length));
    const std::size_t slash = target.rfind('/');
    if (slash != std::string::npos) {
      // The folders on the way are followed as the kernel would; where they
      // end is what is checked.
      const std::string way = slash == 0 ? "/" : target.substr(0, slash);
      FileDescriptor next(::openat(at.get(), way.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid()) {
        found.error = ErrorText();
        return found;
      }
      at = std::move(next);
      target.erase(0, slash + 1);
    }
    name = std::move(target);
  }
  if (name.empty() || name == "." || name == ".." || !IsInside(at.get(), folders)) {
    found.error = kLinkOutside;
    return found;
  }
  // Readable, as the walk's own folders are: the caller may flush it.
  found.folder = FileDescriptor(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!found.folder.valid()) {
    found.error = ErrorText();
    return found;
  }
  found.name = std::move(name);
  return found;
}

struct Walk {
  const std::function<bool(std::string_view)>& wanted;
  FileList& list;
  std::set<FileId> seen_files;
  std::vector<FileId> open_folders;  // the folders from the root down to the current one
  std::size_t root = 0;

  void Problem(const fs::path& path, std::string why,
               TreeProblemKind kind = TreeProblemKind::kUnread) {
    list.problems.push_back({path, std::move(why), kind});
  }

  void Add(const fs::path& path, const fs::path& way, const struct stat& info) {
    if (!seen_files.insert(IdOf(info)).second) return;
    list.files.push_back(path);
    list.root_of.push_back(root);
    list.way.push_back(way);
  }

  // A root is the user's choice, wherever it leads.
  void VisitRoot(const fs::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      Problem(path, ErrorText());
      return;
    }
    if (!S_ISDIR(info.st_mode)) {
      Add(path, {}, info);
      return;
    }
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
      Problem(path, ErrorText());
      return;
    }
    VisitFolder(folder.get(), path, {}, IdOf(info), false);
  }

  // The entry `name` of the open folder `parent`; a link met on the way must
  // stay within the roots, or a site could have us write anywhere.
  void Visit(int parent, const std::string& name, const fs::path& path, const fs::path& way) {
    struct stat link;
    if (::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
      if (wanted(name)) Problem(path, ErrorText());
      return;
    }
    const bool is_link = S_ISLNK(link.st_mode);
    struct stat info = link;
    if (is_link && ::fstatat(parent, name.c_str(), &info, 0) != 0) {
      const int error = errno;
      // A broken link among files we do not want is none of our business.
      if (!wanted(name)) return;
      if (error == ENOENT || error == ENOTDIR) {
        Problem(path, std::string(kDanglingLink), TreeProblemKind::kDanglingLink);
      } else {
        Problem(path, std::strerror(error));
      }
      return;
    }
    const bool is_folder = S_ISDIR(info.st_mode);
    if (!is_folder && !wanted(name)) return;
    if (!is_folder) {
      if (is_link) {
        const FileFolder target = FollowLink(parent, name, list.folders);
        if (!target.error.empty()) {
          Problem(path, target.error,
                  target.error == kLinkOutside ? TreeProblemKind::kLinkOutside
                                               : TreeProblemKind::kUnread);
          return;
        }
      }
      Add(path, way, info);
      return;
    }
    FileDescriptor folder =
        is_link ? FileDescriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                : OpenFolderAt(parent, name);
    if (!folder.valid()) {
      Problem(path, ErrorText());
      return;
    }
    if (is_link && !IsInside(folder.get(), list.folders)) {
      Problem(path, std::string(kLinkOutside), TreeProblemKind::kLinkOutside);
      return;
    }
    if (::fstat(folder.get(), &info) != 0) {
      Problem(path, ErrorText());
      return;
    }
    VisitFolder(folder.get(), path, way, IdOf(info), is_link);
  }

  void VisitFolder(int fd, const fs::path& path, const fs::path& way, const FileId& id,
                   bool through_link) {
    if (std::find(open_folders.begin(), open_folders.end(), id) != open_folders.end()) {
      // Without a link, only a bind mount makes a folder hold itself.
      Problem(path, through_link
                        ? "symbolic link loop, not followed"
                        : "bind mount loop (a folder mounted inside itself), not followed");
      return;
    }
    std::vector<std::string> names;
    {
      // A descriptor of its own: closedir() closes it, and `fd` stays ours.
      DIR* folder = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder == nullptr) {
        Problem(path, ErrorText());
        return;
      }
      errno = 0;
      while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
      }
      const int error = errno;
      ::closedir(folder);
      if (error != 0) {
        Problem(path, std::strerror(error));
        return;
      }
    }
    std::sort(names.begin(), names.end());
    open_folders.push_back(id);
    for (const std::string& name : names) Visit(fd, name, path / name, way / name);
    open_folders.pop_back();
  }
};

}  // namespace

struct LastFolder {
  std::mutex mutex;
  std::size_t root = 0;
  fs::path way;  // from the root
  FileDescriptor folder;
};

FileList ListFiles(const std::vector<fs::path>& roots,
                   const std::function<bool(std::string_view)>& wanted) {
  FileList list;
  list.last_folder = std::make_shared<LastFolder>();
  list.roots = roots;
  for (const fs::path& root : roots) {
    struct stat info;
    if (::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      list.folders.push_back(IdOf(info));
  }
  Walk walk{wanted, list, {}, {}};
  for (; walk.root < roots.size(); ++walk.root) walk.VisitRoot(roots[walk.root]);
  return list;
}

namespace {

// The folder of `list.files[i]` (not a root), walked to from its root or
// taken from the last walk to it; `name` stays empty.
FileFolder OpenFolderOnWay(const FileList& list, std::size_t i) {
  FileFolder found;
  const std::size_t root = list.root_of[i];
  const fs::path parent = list.way[i].parent_path();
  LastFolder* last = list.last_folder.get();
  if (last != nullptr) {
    const std::lock_guard lock(last->mutex);
    if (last->folder.valid() && last->root == root && last->way == parent) {
      found.folder = FileDescriptor(::fcntl(last->folder.get(), F_DUPFD_CLOEXEC, 0));
      if (!found.folder.valid()) found.error = ErrorText();
      return found;
    }
  }
  FileDescriptor folder(::open(list.roots[root].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (auto part = parent.begin(); folder.valid() && part != parent.end(); ++part) {
    const std::string name = part->string();
    FileDescriptor next = OpenFolderAt(folder.get(), name);
    if (!next.valid() && (errno == ELOOP || errno == ENOTDIR)) {
      FileFolder target = FollowLink(folder.get(), name, list.folders);
      if (!target.error.empty()) return target;
      next = OpenFolderAt(target.folder.get(), target.name);
    }
    folder = std::move(next);
  }
  if (!folder.valid()) {
    found.error = ErrorText();
    return found;
  }
  if (last != nullptr) {
    const std::lock_guard lock(last->mutex);
    last->root = root;
    last->way = parent;
    last->folder = FileDescriptor(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  }
  found.folder = std::move(folder);
  return found;
}

}  // namespace

FileFolder OpenFolderOf(const FileList& list, std::size_t i) {
  FileFolder found;
  const fs::path& way = list.way[i];
  const fs::path& root = list.roots[list.root_of[i]];
  if (way.empty()) {
    // The link stays a link: work where it leads.
    char* real = ::realpath(root.c_str(), nullptr);
    if (real == nullptr) {
      found.error = ErrorText();
      return found;
    }
    const fs::path target(real);
    ::free(real);
    found.folder =
        FileDescriptor(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!found.folder.valid()) found.error = ErrorText();
    found.name = target.filename().string();
    return found;
  }
  FileFolder on_way = OpenFolderOnWay(list, i);
  if (!on_way.error.empty()) return on_way;
  FileDescriptor folder = std::move(on_way.folder);
  std::string name = way.filename().string();
  struct stat info;
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    return FollowLink(folder.get(), name, list.folders);
  }
  found.folder = std::move(folder);
  found.name = std::move(name);
  return found;
}

bool HasExtension(std::string_view file_name, std::initializer_list<std::string_view> extensions) {
  for (const std::string_view extension : extensions) {
    if (file_name.size() < extension.size()) continue;
    const std::string_view tail = file_name.substr(file_name.size() - extension.size());
    if (std::equal(tail.begin(), tail.end(), extension.begin(), extension.end(),
                   [](char a, char b) {
                     return std::tolower(static_cast<unsigned char>(a)) ==
                            std::tolower(static_cast<unsigned char>(b));
                   })) {
      return true;
    }
  }
  return false;
}

unsigned DefaultJobs() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace brezlin::pages
