// brezlin-cli protect: the files around pages/protect.h.
#include <algorithm>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "file_tree.h"
#include "files.h"
#include "html_page.h"
#include "obfuscation.h"
#include "protect.h"
#include "reveal.h"

namespace brezlin::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStandardStream = "-";
constexpr std::string_view kScriptName = "brezlin.js";
constexpr std::string_view kStylesheetName = "brezlin.css";

struct Options {
  pages::ProtectOptions protect;
  bool dry_run = false;
  std::vector<std::string_view> paths;
};

// What one file printed, kept until it is its turn, so output from several
// cores stays in path order.
struct Report {
  std::string out;
  std::string err;
  bool failed = false;
};

std::optional<Options> ParseArguments(std::span<const std::string_view> args, Streams& streams) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || arg == kStandardStream || !arg.starts_with("-")) {
      options.paths.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--dry-run") {
      options.dry_run = true;
    } else if (IsOption(arg, "--style")) {
      const auto name = OptionValue(args, i, "--style");
      if (name == "strong") {
        options.protect.style = pages::PageStyle::kStrong;
      } else if (name == "csp") {
        options.protect.style = pages::PageStyle::kCsp;
      } else if (name == "reveal") {
        options.protect.style = pages::PageStyle::kReveal;
      } else if (name == "reveal-csp") {
        options.protect.style = pages::PageStyle::kRevealCsp;
      } else {
        UsageError(streams, name
                                ? "protect takes --style strong, csp, reveal or reveal-csp, not '" +
                                      std::string(*name) + "'"
                                : "--style needs a value: strong, csp, reveal or reveal-csp");
        return std::nullopt;
      }
    } else if (IsOption(arg, "--script-url")) {
      const auto url = OptionValue(args, i, "--script-url");
      if (!url) {
        UsageError(streams, "--script-url needs a value");
        return std::nullopt;
      }
      if (const auto problem = pages::ScriptUrlProblem(*url)) {
        UsageError(streams, *problem);
        return std::nullopt;
      }
      options.protect.script_url = std::string(*url);
    } else if (IsOption(arg, "--stylesheet-url")) {
      const auto url = OptionValue(args, i, "--stylesheet-url");
      if (!url) {
        UsageError(streams, "--stylesheet-url needs a value");
        return std::nullopt;
      }
      if (const auto problem = pages::ScriptUrlProblem(*url)) {
        UsageError(streams, *problem);
        return std::nullopt;
      }
      options.protect.stylesheet_url = std::string(*url);
    } else {
      UsageError(streams, "unknown option '" + std::string(arg) + "'");
      return std::nullopt;
    }
  }
  if (options.paths.empty()) {
    UsageError(streams, "protect needs a PATH: an HTML file, a folder, or - for standard input");
    return std::nullopt;
  }
  if (options.paths.size() > 1 && std::find(options.paths.begin(), options.paths.end(),
                                            kStandardStream) != options.paths.end()) {
    UsageError(streams, "- (standard input) cannot be given together with other paths");
    return std::nullopt;
  }
  return options;
}

void Problem(Report& report, std::string_view path, std::string_view why) {
  report.err += std::string(kProgram) + ": " + Printable(path) + ": " + std::string(why) + "\n";
  report.failed = true;
}

// Protects `bytes`, from `path`, and lists what it found; returns the result.
pages::ProtectResult ProtectPage(std::string_view path, std::string_view bytes,
                                 const Options& options, Report& report) {
  pages::ProtectResult result = pages::Protect(bytes, options.protect);
  if (!result.refused.empty()) {
    Problem(report, path, result.refused);
    return result;
  }
  for (const pages::Finding& finding : result.findings) {
    const auto position = finding.position;
    std::string line = Printable(path) + ":" + std::to_string(position.line) + ":" +
                       std::to_string(position.column) + ": " + Printable(finding.address);
    if (!finding.note.empty()) {
      report.err += line + " " + finding.note + "\n";
    } else if (options.dry_run) {
      report.out += line + "\n";
    }
  }
  return result;
}

Report ProtectFile(const fs::path& file, const Options& options) {
  Report report;
  const std::string path = file.string();
  const FileContents contents = ReadFile(file);
  if (!contents.error.empty()) {
    Problem(report, path, contents.error);
    return report;
  }
  PauseForTests("read");
  const pages::ProtectResult result = ProtectPage(path, contents.bytes, options, report);
  if (result.edits.empty()) return report;
  // A new file under one name would leave the address under the others, and
  // writing into the file itself could leave it half written: the user decides.
  if (const auto names = contents.status->st_nlink; names > 1) {
    Problem(report, path,
            "has " + std::to_string(names) +
                " hard links: left as it is, since a new file under this name would leave the "
                "address under the others");
    return report;
  }
  if (options.dry_run) return report;
  if (const auto failure = ReplaceFile(file, result.output, contents)) {
    Problem(report, path,
            failure->changed ? "changed while being protected" : "cannot write: " + failure->why);
  }
  return report;
}

int ProtectStandardInput(const Options& options, Streams& streams) {
  Report report;
  // istream::read(), unlike a streambuf iterator, turns a failed read into
  // badbit instead of letting the exception out.
  std::string bytes;
  char buffer[64 * 1024];
  while (streams.in.read(buffer, sizeof buffer) || streams.in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(streams.in.gcount()));
  }
  if (streams.in.bad()) {
    streams.err << kProgram << ": cannot read standard input\n";
    return kExitRefusedInput;
  }
  const pages::ProtectResult result = ProtectPage(kStandardStream, bytes, options, report);
  if (options.dry_run) {
    streams.out << report.out;
  } else if (!report.failed) {
    streams.out << result.output;
  }
  streams.err << report.err;
  const int written = FinishOutput(streams);
  return report.failed ? kExitRefusedInput : written;
}

// Puts a file of our own, such as the csp style's script, at the root of a
// folder that was protected: as a regular file, never through a link or
// into a device or FIFO that stands there.
void WriteOwnFile(const fs::path& file, std::string_view bytes, const Options& options,
                  Report& report) {
  const FileContents current = ReadFile(file, Links::kRefuse);
  if (current.error.empty() && current.bytes == bytes) return;
  if (!current.error.empty() && !current.missing) {
    Problem(report, file.string(), current.error + ": not written");
  } else if (options.dry_run) {
    report.out += Printable(file.string()) + ": would be written\n";
  } else if (const auto failure = ReplaceFile(file, bytes, current, Links::kRefuse)) {
    Problem(report, file.string(),
            failure->changed ? "changed while being written" : "cannot write: " + failure->why);
  }
}

}  // namespace

int RunProtect(std::span<const std::string_view> args, Streams& streams) {
  const auto options = ParseArguments(args, streams);
  if (!options) return kExitUsage;
  if (options->paths.front() == kStandardStream) return ProtectStandardInput(*options, streams);

  const std::vector<fs::path> roots(options->paths.begin(), options->paths.end());
  const pages::FileList list = pages::ListFiles(roots, [](std::string_view name) {
    return pages::HasExtension(name, {".html", ".htm"});
  });
  std::vector<Report> reports(list.files.size());
  {
    const InterruptCleanup cleanup;
    pages::ForEachInParallel(list.files.size(), [&](std::size_t i) {
      reports[i] = ProtectFile(list.files[i], *options);
    });
    const bool reveal = options->protect.style == pages::PageStyle::kRevealCsp;
    if (options->protect.style == pages::PageStyle::kCsp || reveal) {
      for (const fs::path& root : roots) {
        std::error_code error;
        if (fs::is_directory(root, error)) {
          reports.emplace_back();
          WriteOwnFile(root / kScriptName, reveal ? RevealScript() : PageScript(), *options,
                       reports.back());
          WriteOwnFile(root / kStylesheetName, reveal ? RevealStylesheet() : PageStylesheet(),
                       *options, reports.back());
        }
      }
    }
  }

  bool failed = false;
  for (const pages::TreeProblem& problem : list.problems) {
    streams.err << kProgram << ": " << Printable(problem.path.string()) << ": " << problem.why
                << "\n";
    failed = true;
  }
  for (const Report& report : reports) {
    streams.out << report.out;
    streams.err << report.err;
    failed = failed || report.failed;
  }
  const int written = FinishOutput(streams);
  return failed ? kExitRefusedInput : written;
}

}  // namespace brezlin::cli
