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

struct Walk {
  const std::function<bool(std::string_view)>& wanted;
  FileList& list;
  std::set<FileId> seen_files;
  std::vector<FileId> open_folders;  // the folders from the root down to the current one

  void Problem(const fs::path& path, std::string why) {
    list.problems.push_back({path, std::move(why)});
  }

  void Visit(const fs::path& path, bool is_root) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      // A broken link among files we do not want is none of our business.
      if (is_root || wanted(path.filename().string())) Problem(path, std::strerror(errno));
      return;
    }
    const FileId id{info.st_dev, info.st_ino};
    if (S_ISDIR(info.st_mode)) {
      VisitFolder(path, id);
      return;
    }
    if (!is_root && !wanted(path.filename().string())) return;
    if (seen_files.insert(id).second) list.files.push_back(path);
  }

  void VisitFolder(const fs::path& path, const FileId& id) {
    if (std::find(open_folders.begin(), open_folders.end(), id) != open_folders.end()) {
      Problem(path, "symbolic link loop, not followed");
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
  Walk walk{wanted, list, {}, {}};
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
