// brezlin-cli protect: the files around pages/protect/protect.h.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <istream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "check/leaks.h"
#include "cli.h"
#include "commands.h"
#include "files.h"
#include "html/page.h"
#include "obfuscation.h"
#include "protect/protect.h"
#include "reveal.h"
#include "site/file_tree.h"
#include "stream/page_stream.h"

namespace brezlin::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStandardStream = "-";
constexpr std::string_view kScriptName = "brezlin.js";
constexpr std::string_view kStylesheetName = "brezlin.css";

struct Options {
  pages::ProtectOptions protect;
  bool script_url_given = false;
  bool stylesheet_url_given = false;
  bool dry_run = false;
  bool strict = false;  // a link not followed fails the run
  unsigned jobs = 0;    // the cores
  std::size_t max_page_size = kDefaultMaxPageSize;
  std::vector<std::string_view> paths;
};

// What became of one file.
enum class Outcome { kChanged, kUnchanged, kNotRewritten, kProblem };

// What one file printed, kept until it is its turn, so output from several
// cores stays in path order.
struct Report {
  std::string out;
  std::string err;
  bool failed = false;
  Outcome outcome = Outcome::kUnchanged;
  std::size_t left_alone = 0;  // addresses listed with a note
  bool links_page_files = false;
  std::string extension;  // of a file protect does not rewrite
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
    } else if (arg == "--strict") {
      options.strict = true;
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
      options.script_url_given = true;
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
      options.stylesheet_url_given = true;
    } else if (IsOption(arg, "--jobs")) {
      const auto jobs = JobsValue(args, i, streams);
      if (!jobs) return std::nullopt;
      options.jobs = *jobs;
    } else if (IsOption(arg, "--max-page-size")) {
      const auto size = MaxPageSizeValue(args, i, streams);
      if (!size) return std::nullopt;
      options.max_page_size = *size;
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
  report.outcome = Outcome::kProblem;
}

// Whether pages protected in `style` ask for the script and stylesheet files.
bool UsesPageFiles(pages::PageStyle style) {
  return style == pages::PageStyle::kCsp || style == pages::PageStyle::kRevealCsp;
}

// Whether the page protect made asks for the script and stylesheet files.
// The style's, or a page's own policy that blocks inline scripts, decides.
bool LinksPageFiles(const pages::ProtectResult& result) {
  return result.links_page_files && !result.edits.empty();
}

std::string Position(std::string_view path, const pages::LineIndex::Position& position) {
  return Printable(path) + ":" + std::to_string(position.line) + ":" +
         std::to_string(position.column) + ": ";
}

// Lists `findings` of a page from `path`: what was left alone, and with
// `dry_run` what was protected; `changed` when the page has an edit.
void ListFindings(std::string_view path, const std::vector<pages::Finding>& findings, bool dry_run,
                  bool changed, Report& report) {
  for (const pages::Finding& finding : findings) {
    const std::string line = Position(path, finding.position) + Printable(finding.address);
    if (!finding.note.empty()) {
      // Where check reads it once the page is written, when our edits moved it.
      const pages::LineIndex::Position& written = finding.output_position;
      const bool moved =
          written.line != finding.position.line || written.column != finding.position.column;
      const std::string there = !dry_run && changed && moved
                                    ? " (in the written page: " + std::to_string(written.line) +
                                          ":" + std::to_string(written.column) + ")"
                                    : "";
      report.err += line + " " + finding.note + there + "\n";
      ++report.left_alone;
    } else if (dry_run) {
      report.out += line + "\n";
    }
  }
}

// A page left as it is, for `why`: a problem, and what check will still
// report there listed all the same.
void LeavePage(std::string_view path, std::string_view bytes, std::string_view why,
               Report& report) {
  Problem(report, path, why);
  for (const pages::Leak& leak : pages::FindLeaks(bytes, pages::FileKind::kHtml).leaks) {
    report.err += Position(path, leak.position) + Printable(leak.address) +
                  " left alone: the page is left as it is\n";
    ++report.left_alone;
  }
}

// Whether `bytes` are a file protect writes: a script or stylesheet of ours,
// of this version or an earlier one, known by its first line. Anything else
// where ours would go is the site's own, and never replaced.
bool IsOwnFile(std::string_view bytes) {
  for (const std::string_view own :
       {PageScript(), RevealScript(), PageStylesheet(), RevealStylesheet()}) {
    const std::size_t line_end = own.find('\n');
    if (bytes.starts_with(
            own.substr(0, line_end == std::string_view::npos ? own.size() : line_end + 1))) {
      return true;
    }
  }
  return false;
}

// Why protect may not put its file at `file`, or empty: a file of the site's
// own stands there, or something that is not a regular file.
std::string OwnFileProblem(const fs::path& file) {
  const FileContents current = ReadFile(file, Links::kRefuse, kDefaultMaxPageSize);
  if (current.missing) return {};
  if (!current.error.empty()) return current.error + ": not written";
  if (!IsOwnFile(current.bytes)) return "a file of the site's own, not protect's: not replaced";
  return {};
}

// Where the pages under `root` find the files protect writes: at the root of
// a folder given, beside a page given.
fs::path FilesPlace(const fs::path& root) {
  std::error_code error;
  return fs::is_directory(root, error) ? root : root.parent_path();
}

// A file protect would write where pages ask for it, but may not
// (OwnFileProblem()): the pages may not ask for it.
struct BlockedFile {
  fs::path file;
  std::string why;
};

// For each of `roots`, the file of ours it may not have, if one.
std::vector<std::optional<BlockedFile>> BlockedFiles(const std::vector<fs::path>& roots,
                                                     const Options& options) {
  std::vector<std::optional<BlockedFile>> blocked(roots.size());
  for (std::size_t r = 0; r < roots.size(); ++r) {
    for (const auto& [name, given] : {std::pair{kScriptName, options.script_url_given},
                                      std::pair{kStylesheetName, options.stylesheet_url_given}}) {
      if (given || blocked[r]) continue;
      const fs::path file = FilesPlace(roots[r]) / name;
      if (std::string problem = OwnFileProblem(file); !problem.empty()) {
        blocked[r] = BlockedFile{file, std::move(problem)};
      }
    }
  }
  return blocked;
}

// Protects `bytes`, from `path`, and lists what it found; returns the result.
pages::ProtectResult ProtectPage(std::string_view path, std::string_view bytes,
                                 const pages::ProtectOptions& protect, bool dry_run,
                                 Report& report) {
  pages::ProtectResult result = pages::Protect(bytes, protect);
  if (!result.refused.empty()) {
    LeavePage(path, bytes, result.refused, report);
    return result;
  }
  ListFindings(path, result.findings, dry_run, !result.edits.empty(), report);
  report.outcome = result.edits.empty() ? Outcome::kUnchanged : Outcome::kChanged;
  report.links_page_files = LinksPageFiles(result);
  return result;
}

// The extension of a file protect reads but does not rewrite (".json"), or
// empty for a page it rewrites. XHTML is parsed as XML and SSI pages are
// put together by the server, so what protect would insert could read
// differently there: they are checked, not changed.
std::string NotRewrittenExtension(std::string_view name) {
  if (pages::HasExtension(name, {".html", ".htm"}) || !IsSiteFileName(name)) return {};
  const std::size_t dot = name.rfind('.');
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// A file protect would not have changed anyway: said, but no failure of protect's.
void NotRead(Report& report, std::string_view path, std::string_view why,
             std::string_view extension) {
  report.err += std::string(kProgram) + ": " + Printable(path) + ": " + std::string(why) +
                ": not read, and not a page protect rewrites (" + std::string(extension) + ")\n";
  report.outcome = Outcome::kNotRewritten;
  report.extension = extension;
}

// Lists, as check would report them, the addresses in a file protect does not change.
void ListNotRewritten(std::string_view path, std::string_view name, std::string_view bytes,
                      Report& report) {
  report.outcome = Outcome::kNotRewritten;
  report.extension = NotRewrittenExtension(name);
  const pages::LeakReport leaks = pages::FindLeaks(bytes, SiteFileKind(name));
  for (const pages::Leak& leak : leaks.leaks) {
    report.err += Position(path, leak.position) + Printable(leak.address) +
                  " left alone: not a page protect rewrites (" + report.extension + ")\n";
    ++report.left_alone;
  }
  if (!leaks.refused.empty()) {
    report.err +=
        std::string(kProgram) + ": " + Printable(path) + ": " + PartlyRead(leaks.refused) + "\n";
  }
}

// Where each page of a folder finds the files at the root of that folder:
// relative to the page, so the site works wherever it is served from. Set
// whatever the style: a page whose own policy blocks inline scripts links
// the files in any style.
pages::ProtectOptions PageOptions(const Options& options, const fs::path& way) {
  pages::ProtectOptions protect = options.protect;
  std::string up;
  for (auto part = way.begin(); part != way.end() && std::next(part) != way.end(); ++part)
    up += "../";
  if (!options.script_url_given) protect.script_url = up + std::string(kScriptName);
  if (!options.stylesheet_url_given) protect.stylesheet_url = up + std::string(kStylesheetName);
  return protect;
}

Report ProtectFile(const pages::FileList& list, std::size_t i, const Options& options,
                   const std::vector<std::optional<BlockedFile>>& files_blocked) {
  Report report;
  const std::string path = list.files[i].string();
  PauseForTests("listed");
  const pages::FileFolder place = pages::OpenFolderOf(list, i);
  const FileContents contents =
      place.error.empty() ? ReadFileAt(place.folder.get(), place.name, options.max_page_size)
                          : FileContents{};
  if (const std::string& error = place.error.empty() ? contents.error : place.error;
      !error.empty()) {
    if (const std::string extension = NotRewrittenExtension(list.files[i].filename().string());
        !extension.empty()) {
      NotRead(report, path, error, extension);
    } else {
      Problem(report, path, error);
    }
    return report;
  }
  PauseForTests("read");
  if (!NotRewrittenExtension(place.name).empty()) {
    ListNotRewritten(path, place.name, contents.bytes, report);
    return report;
  }
  const pages::ProtectResult result =
      ProtectPage(path, contents.bytes, PageOptions(options, list.way[i]), options.dry_run, report);
  if (result.edits.empty()) return report;
  if (const auto& blocked = files_blocked[list.root_of[i]]; blocked && report.links_page_files) {
    report = Report{};
    LeavePage(
        path, contents.bytes,
        "would ask for " + Printable(blocked->file.string()) + ", which protect may not write",
        report);
    return report;
  }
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
  if (const auto failure = ReplaceFileAt(place.folder.get(), place.name, result.output, contents)) {
    Problem(report, path,
            failure->not_ours  ? failure->why
            : failure->changed ? "changed while being protected"
                               : "cannot write: " + failure->why);
  }
  return report;
}

// What a page needs that protect did not write: said, since nobody else will.
void SayWhatPagesNeed(const Options& options, std::string_view who, std::ostream& err) {
  const auto say = [&](const std::string& url, std::string_view command) {
    if (url.empty()) return;
    err << kProgram << ": " << who << " ask" << (who == kStandardStream ? "s" : "") << " for "
        << Printable(url) << ": not written by protect; put the output of '" << kProgram << " "
        << command << "' there\n";
  };
  say(options.protect.script_url, "script");
  say(options.protect.stylesheet_url, "stylesheet");
}

// Protects the page on standard input a segment at a time; what it writes
// waits in temporary files until the page is done, since the whole-page
// path may still take over. False when it is to.
bool ProtectInSegments(const Options& options, pages::PageSource& source, Streams& streams,
                       int& status) {
  pages::Spool page;
  pages::Spool out;
  pages::Spool err;
  const pages::StreamProtect result = pages::ProtectStream(
      source, options.protect, pages::ChosenStreamOptions(),
      [&](std::string_view bytes) {
        if (!options.dry_run) page.Append(bytes);
      },
      [&](std::vector<pages::Finding>&& findings) {
        Report report;
        // Whether the page changes is known before its first finding.
        ListFindings(kStandardStream, findings, options.dry_run, true, report);
        out.Append(report.out);
        err.Append(report.err);
      });
  if (result.whole_page || result.unreadable) return false;
  if (!page.ok() || !out.ok() || !err.ok()) return false;
  const auto copy = [](const pages::Spool& spool, std::ostream& to) {
    return spool.CopyTo([&to](std::string_view bytes) {
      to.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    });
  };
  if (!copy(options.dry_run ? out : page, streams.out) || !copy(err, streams.err)) {
    // Some of it may be out already: no second try.
    streams.err << kProgram << ": cannot read a temporary file\n";
    status = kExitRefusedInput;
    return true;
  }
  if (result.links_page_files) SayWhatPagesNeed(options, kStandardStream, streams.err);
  status = FinishOutput(streams);
  return true;
}

int ProtectStandardInput(const Options& options, Streams& streams) {
  Report report;
  StandardInput input;
  if (!input.Open(streams, options.max_page_size)) {
    streams.err << kProgram << ": " << input.why() << "\n";
    return kExitRefusedInput;
  }
  if (int status = kExitOk; ProtectInSegments(options, input.source(), streams, status))
    return status;
  const std::string_view bytes = input.source().Whole();
  if (input.source().failed()) {
    streams.err << kProgram << ": cannot read standard input\n";
    return kExitRefusedInput;
  }
  // No folder to write the files into: the page asks at the site's root.
  const pages::ProtectResult result =
      ProtectPage(kStandardStream, bytes, options.protect, options.dry_run, report);
  if (options.dry_run) {
    streams.out << report.out;
  } else if (!report.failed) {
    streams.out << result.output;
  }
  streams.err << report.err;
  if (report.links_page_files) SayWhatPagesNeed(options, kStandardStream, streams.err);
  const int written = FinishOutput(streams);
  return report.failed ? kExitRefusedInput : written;
}

// Puts a file of our own, such as the csp style's script, where pages ask
// for it: as a regular file, never through a link or into a device or FIFO
// that stands there.
void WriteOwnFile(const fs::path& file, std::string_view bytes, const Options& options,
                  Report& report) {
  const FileContents current = ReadFile(file, Links::kRefuse, kDefaultMaxPageSize);
  if (current.error.empty() && current.bytes == bytes) return;
  if (!current.error.empty() && !current.missing) {
    Problem(report, file.string(), current.error + ": not written");
  } else if (current.error.empty() && !IsOwnFile(current.bytes)) {
    Problem(report, file.string(), "a file of the site's own, not protect's: not replaced");
  } else if (options.dry_run) {
    report.out += Printable(file.string()) + ": would be written\n";
  } else if (const auto failure = ReplaceFile(file, bytes, current, Links::kRefuse)) {
    Problem(report, file.string(),
            failure->not_ours  ? failure->why
            : failure->changed ? "changed while being written"
                               : "cannot write: " + failure->why);
  }
}

// The counts for the summary line.
struct Summary {
  std::size_t changed = 0;
  std::size_t unchanged = 0;
  std::map<std::string, std::size_t> not_rewritten;  // by extension
  std::size_t left_alone = 0;
  std::size_t problems = 0;

  void Add(const Report& report) {
    left_alone += report.left_alone;
    switch (report.outcome) {
      case Outcome::kChanged:
        ++changed;
        break;
      case Outcome::kUnchanged:
        ++unchanged;
        break;
      case Outcome::kNotRewritten:
        ++not_rewritten[report.extension];
        break;
      case Outcome::kProblem:
        ++problems;
        break;
    }
  }

  // `links`: LinksNotFollowed().
  [[nodiscard]] std::string Line(bool dry_run, std::string_view links) const {
    const auto count = [](std::size_t n, std::string_view one, std::string_view many) {
      return std::to_string(n) + " " + std::string(n == 1 ? one : many);
    };
    std::string line = std::string(kProgram) + ": protect: " + count(changed, "page", "pages") +
                       (dry_run ? " would change, " : " changed, ") + std::to_string(unchanged) +
                       " unchanged";
    std::size_t others = 0;
    std::string kinds;
    for (const auto& [extension, n] : not_rewritten) {
      others += n;
      kinds += (kinds.empty() ? "" : ", ") + extension + " " + std::to_string(n);
    }
    if (others > 0)
      line += "; " + count(others, "file", "files") + " not rewritten (" + kinds + ")";
    line += "; " + count(left_alone, "address", "addresses") + " left alone";
    if (problems > 0) line += "; " + count(problems, "file", "files") + " with a problem";
    return line + std::string(links) + "\n";
  }
};

}  // namespace

int RunProtect(std::span<const std::string_view> args, Streams& streams) {
  auto options = ParseArguments(args, streams);
  if (!options) return kExitUsage;
  if (options->paths.front() == kStandardStream) {
    // A page on a stream has no folder: it asks at the site's root.
    if (!options->script_url_given) options->protect.script_url = "/" + std::string(kScriptName);
    if (!options->stylesheet_url_given)
      options->protect.stylesheet_url = "/" + std::string(kStylesheetName);
    try {
      return ProtectStandardInput(*options, streams);
    } catch (const std::bad_alloc&) {
      streams.err << kProgram << ": -: out of memory: nothing written\n";
      return kExitRefusedInput;
    }
  }

  const std::vector<fs::path> roots(options->paths.begin(), options->paths.end());
  const pages::FileList list = pages::ListFiles(roots, IsSiteFileName);
  // A file of the site's own where ours would go is never replaced: its
  // pages are left as they are where they would ask for it.
  const std::vector<std::optional<BlockedFile>> files_blocked = BlockedFiles(roots, *options);
  bool failed = false;
  Summary summary;
  for (const pages::TreeProblem& problem : list.problems) {
    Report report;
    const std::string path = problem.path.string();
    if (problem.kind != pages::TreeProblemKind::kUnread) {
      // Counted in the summary's own clause, whatever the file's name.
      streams.err << kProgram << ": " << Printable(path) << ": " << problem.why << "\n";
      failed = failed || FailsRun(problem, options->strict);
      continue;
    }
    if (const std::string extension = NotRewrittenExtension(problem.path.filename().string());
        !extension.empty()) {
      NotRead(report, path, problem.why, extension);
    } else {
      Problem(report, path, problem.why);
    }
    streams.err << report.err;
    failed = failed || report.failed;
    summary.Add(report);
  }
  std::vector<bool> root_links_files(roots.size(), false);
  const auto print = [&](const Report& report) {
    streams.out << report.out;
    streams.err << report.err;
    streams.out.flush();
    failed = failed || report.failed;
  };
  {
    const InterruptCleanup cleanup;
    pages::ForEachInOrder<Report>(
        list.files.size(), options->jobs,
        [&](std::size_t i) {
          try {
            return ProtectFile(list, i, *options, files_blocked);
          } catch (const std::bad_alloc&) {
            Report report;
            Problem(report, list.files[i].string(), "out of memory: left as it is");
            return report;
          }
        },
        [&](std::size_t i, Report& report) {
          print(report);
          summary.Add(report);
          if (report.links_page_files) root_links_files[list.root_of[i]] = true;
        });
    {
      const bool reveal = options->protect.style == pages::PageStyle::kReveal ||
                          options->protect.style == pages::PageStyle::kRevealCsp;
      // The files go where the pages' relative URLs lead: the root of each
      // folder given, beside each page given.
      for (std::size_t r = 0; r < roots.size(); ++r) {
        std::error_code error;
        const bool folder = fs::is_directory(roots[r], error);
        if (!root_links_files[r] && !(folder && UsesPageFiles(options->protect.style))) continue;
        if (const auto& blocked = files_blocked[r]) {
          Report report;
          Problem(report, blocked->file.string(), blocked->why);
          print(report);
          continue;
        }
        const fs::path place = FilesPlace(roots[r]);
        Report report;
        if (!options->script_url_given)
          WriteOwnFile(place / kScriptName, reveal ? RevealScript() : PageScript(), *options,
                       report);
        if (!options->stylesheet_url_given)
          WriteOwnFile(place / kStylesheetName, reveal ? RevealStylesheet() : PageStylesheet(),
                       *options, report);
        print(report);
      }
      // URLs of the user's own: where they lead is the server's business.
      if (std::find(root_links_files.begin(), root_links_files.end(), true) !=
          root_links_files.end()) {
        Options given = *options;
        if (!given.script_url_given) given.protect.script_url.clear();
        if (!given.stylesheet_url_given) given.protect.stylesheet_url.clear();
        SayWhatPagesNeed(given, "the changed pages", streams.err);
      }
    }
  }
  streams.err << summary.Line(options->dry_run, LinksNotFollowed(list.problems));
  const int written = FinishOutput(streams);
  return failed ? kExitRefusedInput : written;
}

}  // namespace brezlin::cli
