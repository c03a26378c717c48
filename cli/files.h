// Reading and replacing whole files, for the commands that change pages.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brezlin::cli {

struct FileContents {
  std::string bytes;
  std::string error;  // "Permission denied", ...; empty when read
};

// ReadFile()
//
// The whole file at `path`, or why it could not be read.
[[nodiscard]] FileContents ReadFile(const std::filesystem::path& path);

// ReplaceFile()
//
// Writes `bytes` to a temporary file next to the file `path` leads to
// (through symbolic links, which stay links), flushes it to the disk, gives
// it the original's permission bits and renames it over the original, so a
// crash or a full disk leaves either the old page or the new one, never half
// of one. A file that does not exist yet is created with mode 0644 minus the
// umask. Returns why it failed, if it did; the original is then untouched.
//   if (const auto why = ReplaceFile("site/index.html", page)) ...
[[nodiscard]] std::optional<std::string> ReplaceFile(const std::filesystem::path& path,
                                                     std::string_view bytes);

}  // namespace brezlin::cli
