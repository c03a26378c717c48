#include "file_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

namespace brezlin::pages {
namespace {

namespace fs = std::filesystem;

using FileId = std::pair<dev_t, ino_t>;

// True when `path` is `folder` or inside it; both canonical.
bool IsInside(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

struct Walk {
  const std::function<bool(std::string_view)>& wanted;
  FileList& list;
  std::vector<fs::path> folders;  // the folders given, canonical: links may lead only into them
  std::set<FileId> seen_files;
  std::vector<FileId> open_folders;  // the folders from the root down to the current one

  void Problem(const fs::path& path, std::string why) {
    list.problems.push_back({path, std::move(why)});
  }

  [[nodiscard]] bool LeadsInside(const fs::path& link) const {
    std::error_code error;
    const fs::path target = fs::canonical(link, error);
    return !error && std::any_of(folders.begin(), folders.end(),
                                 [&](const fs::path& folder) { return IsInside(target, folder); });
  }

  void Visit(const fs::path& path, bool is_root) {
    // A root is the user's choice, wherever it leads; a link met on the way
    // must stay within the roots, or a site could have us write anywhere.
    struct stat link;
    const bool is_link = !is_root && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      // A broken link among files we do not want is none of our business.
      if (is_root || wanted(path.filename().string())) Problem(path, std::strerror(errno));
      return;
    }
    const bool is_folder = S_ISDIR(info.st_mode);
    if (!is_root && !is_folder && !wanted(path.filename().string())) return;
    if (is_link && !LeadsInside(path)) {
      Problem(path, "symbolic link to outside the folders given, not followed");
      return;
    }
    const FileId id{info.st_dev, info.st_ino};
    if (is_folder) {
      VisitFolder(path, id, is_link);
      return;
    }
    if (seen_files.insert(id).second) list.files.push_back(path);
  }

  void VisitFolder(const fs::path& path, const FileId& id, bool through_link) {
    if (std::find(open_folders.begin(), open_folders.end(), id) != open_folders.end()) {
      // Without a link, only a bind mount makes a folder hold itself.
      Problem(path, through_link
                        ? "symbolic link loop, not followed"
                        : "bind mount loop (a folder mounted inside itself), not followed");
      return;
    }
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path());
    }
    if (error) {
      Problem(path, error.message());
      return;
    }
    std::sort(entries.begin(), entries.end());
    open_folders.push_back(id);
    for (const fs::path& entry : entries) Visit(entry, false);
    open_folders.pop_back();
  }
};

}  // namespace

FileList ListFiles(const std::vector<fs::path>& roots,
                   const std::function<bool(std::string_view)>& wanted) {
  FileList list;
  Walk walk{wanted, list, {}, {}, {}};
  for (const fs::path& root : roots) {
    std::error_code error;
    if (!fs::is_directory(root, error)) continue;
    fs::path folder = fs::canonical(root, error);
    if (!error) walk.folders.push_back(std::move(folder));
  }
  for (const fs::path& root : roots) walk.Visit(root, true);
  return list;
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

void ForEachInParallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  const std::size_t threads =
      std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  if (threads <= 1) {
    run();
    return;
  }
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
}

}  // namespace brezlin::pages
