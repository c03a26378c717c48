// Finding the files of a site and working through them on all cores.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brezlin::pages {

struct TreeProblem {
  std::filesystem::path path;
  std::string why;  // for "path: why"
};

struct FileList {
  std::vector<std::filesystem::path> files;  // sorted within each root, each file once
  std::vector<TreeProblem>
      problems;  // roots that do not exist, loops, links outside, unreadable folders
};

// ListFiles()
//
// The files named by `roots`: a root that is a file is taken whatever its
// name; a folder is searched recursively for files whose name `wanted`
// accepts. A root may be a symbolic link; a link inside a folder is followed
// only where it leads into one of the folders given, else it is a problem.
// A link that leads back into a folder being searched, and a bind mount of
// a folder inside itself, are problems, not hangs; a file reached twice is
// listed once. Paths keep the form they were found by (root / relative path).
[[nodiscard]] FileList ListFiles(const std::vector<std::filesystem::path>& roots,
                                 const std::function<bool(std::string_view file_name)>& wanted);

// True for names ending in one of `extensions` (".html"), in any case.
[[nodiscard]] bool HasExtension(std::string_view file_name,
                                std::initializer_list<std::string_view> extensions);

// ForEachInParallel()
//
// Calls `work(i)` for every i below `count` on all cores; returns when all
// are done. `work` must be safe to call from several threads at once.
void ForEachInParallel(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace brezlin::pages
