// brezlin-cli check: the addresses a harvester could read in a site's files.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "check/leaks.h"
#include "cli.h"
#include "commands.h"
#include "compressed.h"
#include "files.h"
#include "json.h"
#include "site/file_tree.h"
#include "stream/page_stream.h"

namespace brezlin::cli {
namespace {

namespace fs = std::filesystem;

// Serves both as the argument that selects standard input and as the path shown in its findings.
constexpr std::string_view kStandardStream = "-";

struct Options {
  bool json = false;
  bool strict = false;  // a link not followed fails the run
  unsigned jobs = 0;    // the cores
  std::size_t max_page_size = kDefaultMaxPageSize;
  std::vector<fs::path> paths;
};

// What checking one file hands to the report. A `problem` comes with no leaks and makes the run
// fail; a `part` stands beside the leaks that were found and does not.
struct FileResult {
  std::vector<pages::Leak> leaks;
  std::optional<std::string> problem;  // why the file could not be read
  std::string part;                    // why it was read in part (PartlyRead()), if it was
};

// Returns nothing after a usage error, so the caller only has to choose the exit status.
std::optional<Options> ParseArguments(std::span<const std::string_view> args, Streams& streams) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg == "--json") {
      options.json = true;
    } else if (!options_ended && arg == "--strict") {
      options.strict = true;
    } else if (!options_ended && IsOption(arg, "--jobs")) {
      const auto jobs = JobsValue(args, i, streams);
      if (!jobs) return std::nullopt;
      options.jobs = *jobs;
    } else if (!options_ended && IsOption(arg, "--max-page-size")) {
      const auto size = MaxPageSizeValue(args, i, streams);
      if (!size) return std::nullopt;
      options.max_page_size = *size;
    } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      UsageError(streams, "unknown option '" + std::string(arg) + "'");
      return std::nullopt;
    } else {
      // Plain names and a lone "-" end up here, and after "--" everything does: `check -- --json`
      // checks a file named --json.
      options.paths.emplace_back(arg);
    }
  }
  if (options.paths.empty()) {
    UsageError(streams, "check needs a PATH, or - for standard input");
    return std::nullopt;
  }
  // CheckPaths looks only at the first path to choose between standard input and files, so a
  // mixture has to be stopped here. The test also holds after "--"; a file that is really named
  // "-" can be given as ./-.
  if (options.paths.size() > 1 && std::find(options.paths.begin(), options.paths.end(),
                                            fs::path(kStandardStream)) != options.paths.end()) {
    UsageError(streams, "- (standard input) cannot be given together with other paths");
    return std::nullopt;
  }
  return options;
}

// Leaks are kept even when the finder gives a reason for refusing part of the work; that reason
// travels on as `part`.
FileResult Check(std::string_view bytes, pages::FileKind kind) {
  pages::LeakReport report = pages::FindLeaks(bytes, kind);
  return {std::move(report.leaks), {}, std::move(report.refused)};
}

// Opens the file's folder first and then reads the name within it. Each early return fills
// `problem`, so the file is reported as unread and the others still get their turn.
FileResult ReadAndCheck(const pages::FileList& list, std::size_t i, std::size_t max_page_size) {
  PauseForTests("listed");
  const pages::FileFolder place = pages::OpenFolderOf(list, i);
  if (!place.error.empty()) return {{}, place.error, {}};
  FileContents contents = ReadFileAt(place.folder.get(), place.name, max_page_size);
  if (!contents.error.empty()) return {{}, std::move(contents.error), {}};
  // By the name it was found by: a link named .html is read as a page.
  const std::string name = list.files[i].filename().string();
  if (const Compression compression = CompressionOf(name); compression != Compression::kNone) {
    // What a browser that accepts the encoding is sent in place of the file.
    const Decompressed copy = Decompress(contents.bytes, compression, max_page_size);
    // The size limit applies twice, to the file as stored and to its decompressed copy, so a small
    // file that unpacks beyond the limit counts as unread.
    if (copy.too_large) return {{}, DecompressedTooLarge(max_page_size), {}};
    if (!copy.error.empty()) return {{}, "cannot decompress it (" + copy.error + "): not read", {}};
    return Check(copy.bytes, SiteFileKind(name));
  }
  return Check(contents.bytes, SiteFileKind(name));
}

// Writes one finding per line. As text that is PATH:3:7: ADDRESS (found by: ...), with line before
// column; as JSON each line is an object of its own, not an element of an array.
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
  // Going through kReaders rather than the finding's own set keeps the names in the same order on
  // every line.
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

namespace {

// Takes one of two routes: standard input is checked as a stream, files go through a list and end
// with a summary. `found` and `unread` gather the outcome of either for the exit status. `options`
// must hold a value.
int CheckPaths(const std::optional<Options>& options, Streams& streams) {
  OstreamSink output(streams.out);
  bool found = false;
  bool unread = false;
  // With `fails` false the message is still printed but the exit status stays as it was.
  const auto report_problem = [&](const fs::path& path, std::string_view why, bool fails = true) {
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
    unread = unread || fails;
  };
  std::size_t files = 0;
  std::size_t with_addresses = 0;
  std::size_t addresses = 0;
  std::size_t problems = 0;
  std::size_t in_part = 0;
  // Prints one result and adds it to the totals. It changes the counters and both streams without
  // a lock, so its calls must not overlap.
  const auto report = [&](const fs::path& path, FileResult& result) {
    if (result.problem) {
      report_problem(path, *result.problem);
      ++problems;
    } else {
      ++files;
    }
    // Written here and not through report_problem, so a file read in part does not fail the run.
    // It counts among the files read as well.
    if (!result.part.empty()) {
      output.Flush();
      streams.err << kProgram << ": " << Printable(path.string()) << ": " << PartlyRead(result.part)
                  << "\n";
      ++in_part;
    }
    for (const pages::Leak& leak : result.leaks) {
      WriteLeak(path.string(), leak, options->json, output.sink());
    }
    if (!result.leaks.empty()) ++with_addresses;
    addresses += result.leaks.size();
    found = found || !result.leaks.empty();
    // Flushed after each file, so its findings are out before the next result is reported.
    output.Flush();
    streams.out.flush();
  };

  if (options->paths.front() == kStandardStream) {
    StandardInput input;
    if (!input.Open(streams, options->max_page_size)) {
      streams.err << kProgram << ": " << input.why() << "\n";
      return kExitUnreadable;
    }
    // Findings wait on disk until the page is done: the whole-page path may
    // still have to take over, and its report replaces them.
    pages::Spool held;
    std::string held_in_memory;
    StreamSink held_sink([&](std::string_view bytes) {
      // The spool may take only some of a block before it fails. If it grew from 100 to 130 bytes
      // on a block of 50, the last 20 are kept in memory.
      const std::size_t before = held.size();
      if (!held.Append(bytes)) held_in_memory += bytes.substr(held.size() - before);
    });
    std::size_t streamed = 0;
    const pages::StreamCheck check = pages::CheckStream(
        input.source(), pages::ChosenStreamOptions(), [&](std::vector<pages::Leak>&& leaks) {
          for (const pages::Leak& leak : leaks) {
            WriteLeak(kStandardStream, leak, options->json, held_sink);
          }
          streamed += leaks.size();
        });
    // Tested before any held finding is written: a broken read prints none of them.
    if (check.unreadable || input.source().failed()) {
      streams.err << kProgram << ": cannot read standard input\n";
      return kExitUnreadable;
    }
    // The held findings are left unused here, or addresses found before the switch would be
    // printed twice.
    if (check.whole_page) {
      FileResult result{check.whole.leaks, {}, check.whole.refused};
      report(kStandardStream, result);
    } else {
      // Findings still buffered in the sink must reach the spool before it is copied out.
      held_sink.Flush();
      if (!held.CopyTo([&](std::string_view bytes) { output.sink().Append(bytes); })) {
        streams.err << kProgram << ": cannot read a temporary file\n";
        return kExitUnreadable;
      }
      output.sink().Append(held_in_memory);
      // The streamed route does not pass through report(), so `found` is set from the count.
      found = streamed > 0;
    }
  } else {
    const pages::FileList list = pages::ListFiles(options->paths, IsSiteFileName);
    for (const pages::TreeProblem& problem : list.problems) {
      // Whether a listing problem fails the run depends on its kind and on --strict.
      report_problem(problem.path, problem.why, FailsRun(problem, options->strict));
      // Counted apart: nothing was left unread behind them.
      if (problem.kind == pages::TreeProblemKind::kUnread) ++problems;
    }
    pages::ForEachInOrder<FileResult>(
        list.files.size(), options->jobs,
        [&](std::size_t i) {
          // Caught for each file, so one that needs too much memory is reported as unread while
          // the rest are still checked.
          try {
            return ReadAndCheck(list, i, options->max_page_size);
          } catch (const std::bad_alloc&) {
            return FileResult{{}, "out of memory: not read whole", {}};
          }
        },
        [&](std::size_t i, FileResult& result) { report(list.files[i], result); });
    // The summary goes to standard error, which leaves only findings on standard output. It reads
    // like "check: 12 files read, 2 with addresses (5 addresses); 1 could not be read".
    streams.err << kProgram << ": check: " << files << (files == 1 ? " file" : " files")
                << " read, " << with_addresses << " with addresses (" << addresses
                << (addresses == 1 ? " address)" : " addresses)");
    if (in_part > 0) streams.err << "; " << in_part << " read in part";
    if (problems > 0) streams.err << "; " << problems << " could not be read";
    streams.err << LinksNotFollowed(list.problems);
    streams.err << "\n";
  }
  output.Flush();
  // FinishOutput stands first so that it runs in any case. Failed output or an unread file
  // outranks findings: the status is then kExitUnreadable even if addresses were printed.
  if (FinishOutput(streams) != kExitOk || unread) return kExitUnreadable;
  return found ? kExitFound : kExitOk;
}

}  // namespace

int RunCheck(std::span<const std::string_view> args, Streams& streams) {
  const auto options = ParseArguments(args, streams);
  if (!options) return kExitUsage;
  try {
    return CheckPaths(options, streams);
  } catch (const std::bad_alloc&) {
    // Reached when memory runs out outside the work on a single file, such as while listing or
    // reading standard input. Findings already printed stay, hence the warning.
    streams.err << kProgram << ": check: out of memory: the result is incomplete\n";
    return kExitUnreadable;
  }
}

}  // namespace brezlin::cli
