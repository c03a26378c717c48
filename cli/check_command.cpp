// brezlin-cli check: the addresses a harvester could read in a site's files.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "file_tree.h"
#include "files.h"
#include "json.h"
#include "leaks.h"

namespace brezlin::cli {
namespace {

namespace fs = std::filesystem;

struct Options {
  bool json = false;
  std::vector<fs::path> paths;
};

struct FileResult {
  std::vector<pages::Leak> leaks;
  std::optional<std::string> problem;  // why the file could not be read
};

std::optional<Options> ParseArguments(std::span<const std::string_view> args, Streams& streams) {
  Options options;
  bool options_ended = false;
  for (const std::string_view arg : args) {
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg == "--json") {
      options.json = true;
    } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      UsageError(streams, "unknown option '" + std::string(arg) + "'");
      return std::nullopt;
    } else {
      options.paths.emplace_back(arg);
    }
  }
  if (options.paths.empty()) {
    UsageError(streams, "check needs a PATH");
    return std::nullopt;
  }
  return options;
}

FileResult ReadAndCheck(const fs::path& path) {
  FileContents contents = ReadFile(path);
  if (!contents.error.empty()) return {{}, std::move(contents.error)};
  pages::LeakReport report =
      pages::FindLeaks(contents.bytes, pages::FileKindOf(path.filename().string()));
  if (report.refused.empty()) return {std::move(report.leaks), {}};
  return {std::move(report.leaks), std::move(report.refused)};
}

void WriteLeak(std::string_view path, const pages::Leak& leak, bool json, Sink& sink) {
  if (json) {
    sink.Append("{\"path\": ");
    AppendJsonString(path, sink);
    sink.Append(", \"line\": ");
    sink.Append(std::to_string(leak.position.line));
    sink.Append(", \"column\": ");
    sink.Append(std::to_string(leak.position.column));
    sink.Append(", \"address\": ");
    AppendJsonString(leak.address, sink);
    sink.Append(", \"found_by\": [");
  } else {
    AppendPrintable(path, sink);
    sink.Append(':');
    sink.Append(std::to_string(leak.position.line));
    sink.Append(':');
    sink.Append(std::to_string(leak.position.column));
    sink.Append(": ");
    AppendPrintable(leak.address, sink);
    sink.Append(" (found by: ");
  }
  const char* separator = "";
  for (const pages::Reader reader : pages::kReaders) {
    if (!leak.found_by.Has(reader)) continue;
    sink.Append(separator);
    separator = ", ";
    if (json) {
      AppendJsonString(pages::ReaderName(reader), sink);
    } else {
      sink.Append(pages::ReaderName(reader));
    }
  }
  sink.Append(json ? "]}\n" : ")\n");
}

}  // namespace

int RunCheck(std::span<const std::string_view> args, Streams& streams) {
  const auto options = ParseArguments(args, streams);
  if (!options) return kExitUsage;

  const pages::FileList list = pages::ListFiles(options->paths, pages::IsCheckedFileName);
  std::vector<FileResult> results(list.files.size());
  pages::ForEachInParallel(list.files.size(),
                           [&](std::size_t i) { results[i] = ReadAndCheck(list.files[i]); });

  OstreamSink output(streams.out);
  bool found_or_failed = !list.problems.empty();
  const auto report_problem = [&](const fs::path& path, std::string_view why) {
    // What came before goes out first, so standard output and error stay in order.
    output.Flush();
    StringSink message;
    message.Append(kProgram);
    message.Append(": ");
    AppendPrintable(path.string(), message);
    message.Append(": ");
    message.Append(why);
    message.Append('\n');
    streams.err << std::move(message).Take();
  };
  for (const pages::TreeProblem& problem : list.problems) report_problem(problem.path, problem.why);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string path = list.files[i].string();
    if (results[i].problem) {
      report_problem(list.files[i], *results[i].problem);
      found_or_failed = true;
    }
    for (const pages::Leak& leak : results[i].leaks) {
      WriteLeak(path, leak, options->json, output.sink());
      found_or_failed = true;
    }
  }
  output.Flush();
  const int written = FinishOutput(streams);
  return found_or_failed ? kExitFound : written;
}

}  // namespace brezlin::cli
