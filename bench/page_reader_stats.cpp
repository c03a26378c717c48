// Reads pages with both readers and tells, per page given, whether the fast
// reader was sure and, where it was, whether its page equals the tree's.
// Prints the share of unsure pages, their commonest reasons and every page
// whose readings differ. Exit status 1 when any differ.
//   page_reader_stats [--quiet] FILE_OR_FOLDER...
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "html/page_reader.h"
#include "page_difference.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool IsPage(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".html" || extension == ".htm" || extension == ".xhtml";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> pages;
  bool quiet = false;
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    if (argument == "--quiet") {
      quiet = true;
      continue;
    }
    if (std::filesystem::is_directory(argument)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(argument)) {
        if (entry.is_regular_file() && IsPage(entry.path())) pages.push_back(entry.path());
      }
    } else {
      pages.emplace_back(argument);
    }
  }
  std::sort(pages.begin(), pages.end());
  std::map<std::string, std::size_t> reasons;
  std::size_t unsure = 0;
  std::size_t differ = 0;
  for (const auto& path : pages) {
    const std::string bytes = ReadFile(path);
    std::string why;
    const auto fast = brezlin::pages::ParsePageFast(bytes, &why);
    if (!fast) {
      ++unsure;
      ++reasons[why];
      if (!quiet) std::cout << path.string() << ": unsure: " << why << '\n';
      continue;
    }
    const std::string difference =
        brezlin::pages::PageDifference(*fast, brezlin::pages::ParsePageWithTree(bytes));
    if (!difference.empty()) {
      ++differ;
      std::cout << path.string() << ": DIFFERS: " << difference << '\n';
    }
  }
  std::cout << pages.size() << " pages, " << unsure << " unsure ("
            << (pages.empty()
                    ? 0.0
                    : 100.0 * static_cast<double>(unsure) / static_cast<double>(pages.size()))
            << "%), " << differ << " differ where sure\n";
  std::vector<std::pair<std::size_t, std::string>> sorted;
  for (const auto& [why, n] : reasons) sorted.emplace_back(n, why);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [n, why] : sorted) std::cout << "  " << n << "  " << why << '\n';
  return differ == 0 ? 0 : 1;
}
