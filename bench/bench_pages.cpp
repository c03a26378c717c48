/*
 * Loads the benchmark pages from disk on the first call and hands out the same list afterwards, so
 * later calls read no files.
 */
#include "bench_pages.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace brezlin::bench {

const std::vector<std::string>& BenchPages(std::size_t default_limit) {
  namespace fs = std::filesystem;
  // Set up once: the limit passed by the first caller holds for the whole run.
  static const std::vector<std::string> pages = [default_limit] {
    std::vector<std::string> read;
    const char* folder = std::getenv("BREZLIN_BENCH_PAGES");
    const char* limit_text = std::getenv("BREZLIN_BENCH_LIMIT");
    const std::size_t limit =
        limit_text != nullptr ? std::strtoul(limit_text, nullptr, 10) : default_limit;
    // Without a folder the list stays empty, which callers have to check for.
    if (folder == nullptr) return read;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().extension() == ".html") {
        paths.push_back(entry.path());
      }
    }
    // Folder iteration has no fixed order; sorting before the cut keeps the choice of pages the
    // same between runs.
    std::sort(paths.begin(), paths.end());
    if (paths.size() > limit) paths.resize(limit);
    for (const fs::path& path : paths) {
      std::ifstream file(path, std::ios::binary);
      read.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return read;
  }();
  return pages;
}

}  // namespace brezlin::bench
