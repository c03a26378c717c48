// The command-line front end, kept apart from main() so tests can run it on
// string streams.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>

namespace brezlin::cli {

enum ExitStatus : int {
  kExitOk = 0,
  kExitRefusedInput = 1,  // some address was refused or the output failed; the rest were written
  kExitFound = 1,         // check: some address was found, and every file was read
  kExitUsage = 2,
  kExitUnreadable = 3,  // check: some file could not be read, or the report not written
};

// Run()
//
// Runs `brezlin-cli` with `args` (the arguments after the program name) and
// returns its exit status.
//   brezlin-cli snippet ADDRESS      writes the snippet and a newline
//   brezlin-cli snippet < addresses  one snippet per line of input
//   --json                           one {"address": …, "snippet": …} line each
[[nodiscard]] int Run(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
                      std::ostream& err);

// The same, where `mapped_in`, when given, is all that is left of standard
// input already in memory (main() maps a regular file): lines are read from
// it in place instead of being copied out of `in`.
[[nodiscard]] int Run(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
                      std::ostream& err, std::optional<std::string_view> mapped_in);

}  // namespace brezlin::cli
