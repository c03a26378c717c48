// brezlin-cli protect: the files around pages/protect/protect.h.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <istream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "check/leaks.h"
#include "cli.h"
#include "commands.h"
#include "compressed.h"
#include "files.h"
#include "html/page.h"
#include "obfuscation.h"
#include "protect/protect.h"
#include "protect/protected_style.h"
#include "reveal.h"
#include "site/file_tree.h"
#include "stream/brezlin_stream.h"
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

// What became of one file. A precompressed copy of a page is its page's
// business (kCopy): it counts with the page.
enum class Outcome { kChanged, kUnchanged, kNotRewritten, kProblem, kCopy };

// What one file printed, kept until it is its turn, so output from several
// cores stays in path order.
struct Report {
  std::string out;
  std::string err;
  bool failed = false;
  Outcome outcome = Outcome::kUnchanged;
  std::size_t left_alone = 0;  // addresses listed with a note
  bool links_page_files = false;
  std::string extension;             // of a file protect does not rewrite
  std::size_t copies_rewritten = 0;  // precompressed copies of the page
  std::size_t copy_problems = 0;
  // The page was left for being protected in another style, which the
  // files it links make it: they may not be replaced.
  bool other_linked_style = false;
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
  const std::string_view uncompressed = UncompressedName(name);
  if (!IsSiteFileName(name) ||
      (uncompressed.size() == name.size() && pages::HasExtension(name, {".html", ".htm"})))
    return {};
  // A copy's with its file's: ".html.gz".
  const std::size_t dot = uncompressed.rfind('.');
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

// Lists the addresses check reads in `bytes` of the file `name` as left alone for `why`.
void ListLeftAlone(std::string_view path, std::string_view name, std::string_view bytes,
                   std::string_view why, Report& report) {
  const pages::LeakReport leaks = pages::FindLeaks(bytes, SiteFileKind(name));
  for (const pages::Leak& leak : leaks.leaks) {
    report.err += Position(path, leak.position) + Printable(leak.address) +
                  " left alone: " + std::string(why) + "\n";
    ++report.left_alone;
  }
  if (!leaks.refused.empty()) {
    report.err +=
        std::string(kProgram) + ": " + Printable(path) + ": " + PartlyRead(leaks.refused) + "\n";
  }
}

// What a precompressed copy holds, or why it cannot be read: a problem of
// `report`'s then.
std::optional<std::string> ReadCopy(std::string_view path, std::string_view name,
                                    std::string_view bytes, std::size_t max_size, Report& report) {
  Decompressed copy = Decompress(bytes, CompressionOf(name), max_size);
  if (copy.too_large) {
    Problem(report, path, DecompressedTooLarge(max_size) + ": left as it is");
  } else if (!copy.error.empty()) {
    Problem(report, path, "cannot decompress it (" + copy.error + "): left as it is");
  } else {
    return std::move(copy.bytes);
  }
  return std::nullopt;
}

// Lists, as check would report them, the addresses in a file protect does not change.
void ListNotRewritten(std::string_view path, std::string_view name, std::string_view bytes,
                      std::size_t max_size, Report& report) {
  report.outcome = Outcome::kNotRewritten;
  report.extension = NotRewrittenExtension(name);
  if (CompressionOf(name) == Compression::kNone) {
    ListLeftAlone(path, name, bytes, "not a page protect rewrites (" + report.extension + ")",
                  report);
    return;
  }
  const std::optional<std::string> copy = ReadCopy(path, name, bytes, max_size, report);
  if (!copy) return;
  ListLeftAlone(path, name, *copy,
                pages::HasExtension(UncompressedName(name), {".html", ".htm"})
                    ? "a precompressed copy whose page is not beside it (" + report.extension + ")"
                    : "not a page protect rewrites (" + report.extension + ")",
                report);
}

// Keeps the precompressed copies `copies` (names in `folder`, beside the
// page `name`) what a server must send: the page as it is now. A copy of
// the page as it was read is compressed again from `written`, the page as
// written (with `dry_run`: as it would be), and replaced as pages are; one
// that already matches is not touched. A copy that is neither is something
// else than the page, whatever protect did: it is left as it is, its
// addresses listed, and reported.
void KeepCopiesEqual(int folder, std::string_view path, std::string_view name,
                     const std::vector<std::string>& copies, std::string_view as_read,
                     std::string_view written, const Options& options, Report& report) {
  for (const std::string& copy_name : copies) {
    const std::string copy_path =
        std::string(path.substr(0, path.size() - name.size())) + copy_name;
    Report copy_report;
    const FileContents contents = ReadFileAt(folder, copy_name, options.max_page_size);
    if (contents.missing) continue;
    std::optional<std::string> held;
    if (!contents.error.empty()) {
      Problem(copy_report, copy_path, contents.error);
    } else {
      held = ReadCopy(copy_path, copy_name, contents.bytes, options.max_page_size, copy_report);
    }
    if (held && *held == written) continue;
    if (held && *held != as_read) {
      Problem(copy_report, copy_path,
              "differs from " + Printable(path) +
                  ", which a server sends it in place of: left as it is; compress the page "
                  "again");
      ListLeftAlone(copy_path, copy_name, *held, "a precompressed copy that differs from its page",
                    copy_report);
    } else if (held && contents.status->st_nlink > 1) {
      Problem(copy_report, copy_path,
              "has " + std::to_string(contents.status->st_nlink) +
                  " hard links: left as it is, holding the page as it was");
    } else if (held && options.dry_run) {
      copy_report.out += Printable(copy_path) + ": would be compressed again from its page\n";
      ++report.copies_rewritten;
    } else if (held) {
      const std::optional<std::string> compressed = Compress(written, CompressionOf(copy_name));
      if (!compressed) {
        Problem(copy_report, copy_path, "cannot compress the page: left as it is");
      } else if (const auto failure = ReplaceFileAt(folder, copy_name, *compressed, contents)) {
        Problem(copy_report, copy_path,
                failure->not_ours  ? failure->why
                : failure->changed ? "changed while being protected"
                                   : "cannot write: " + failure->why);
      } else {
        ++report.copies_rewritten;
      }
    }
    report.out += copy_report.out;
    report.err += copy_report.err;
    report.left_alone += copy_report.left_alone;
    if (copy_report.failed) {
      report.failed = true;
      ++report.copy_problems;
    }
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

// What protect knows of each file of a walk before it starts.
struct Plan {
  std::vector<std::optional<BlockedFile>> files_blocked;  // by root
  // By root: the style of the script of ours that stands where its pages
  // ask for it (csp or reveal-csp), if one does.
  std::vector<std::optional<pages::PageStyle>> linked_styles;
  // By file: the names of a page's precompressed copies beside it; true for
  // a copy that its page sees to.
  std::vector<std::vector<std::string>> copies;
  std::vector<bool> is_copy;
};

// Protects the page read as `contents`; returns what the page holds once
// done (with `dry_run`: what it would hold), or nullopt when that is what
// was read.
std::optional<std::string> ProtectRead(const pages::FileList& list, std::size_t i,
                                       const Options& options, const Plan& plan,
                                       const pages::FileFolder& place, const FileContents& contents,
                                       Report& report) {
  const std::string path = list.files[i].string();
  const std::string_view as_read = contents.bytes;
  const pages::ProtectOptions page_options = PageOptions(options, list.way[i]);
  const std::optional<pages::PageStyle> linked_style = plan.linked_styles[list.root_of[i]];
  if (const auto present = pages::OtherStyle(as_read, page_options, linked_style)) {
    const std::string wanted(pages::StyleName(options.protect.style));
    LeavePage(path, as_read,
              "protected in the " + *present + " style, not " + wanted +
                  ": left as it is; protect the page as it was before protect, or keep --style " +
                  (present->find(' ') == std::string::npos ? *present : "csp"),
              report);
    report.other_linked_style = linked_style && *present == pages::StyleName(*linked_style);
    return std::nullopt;
  }
  pages::ProtectResult result = ProtectPage(path, as_read, page_options, options.dry_run, report);
  if (result.edits.empty()) return std::nullopt;
  if (const auto& blocked = plan.files_blocked[list.root_of[i]];
      blocked && report.links_page_files) {
    report = Report{};
    LeavePage(
        path, as_read,
        "would ask for " + Printable(blocked->file.string()) + ", which protect may not write",
        report);
    return std::nullopt;
  }
  // A new file under one name would leave the address under the others, and
  // writing into the file itself could leave it half written: the user decides.
  if (const auto names = contents.status->st_nlink; names > 1) {
    Problem(report, path,
            "has " + std::to_string(names) +
                " hard links: left as it is, since a new file under this name would leave the "
                "address under the others");
    return std::nullopt;
  }
  if (options.dry_run) return std::move(result.output);
  if (const auto failure = ReplaceFileAt(place.folder.get(), place.name, result.output, contents)) {
    Problem(report, path,
            failure->not_ours  ? failure->why
            : failure->changed ? "changed while being protected"
                               : "cannot write: " + failure->why);
    return std::nullopt;
  }
  return std::move(result.output);
}

Report ProtectFile(const pages::FileList& list, std::size_t i, const Options& options,
                   const Plan& plan) {
  Report report;
  if (plan.is_copy[i]) {
    report.outcome = Outcome::kCopy;
    return report;
  }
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
    ListNotRewritten(path, place.name, contents.bytes, options.max_page_size, report);
    return report;
  }
  const std::optional<std::string> written =
      ProtectRead(list, i, options, plan, place, contents, report);
  // The copies a server sends in its place go with the page, once it is written.
  KeepCopiesEqual(place.folder.get(), path, place.name, plan.copies[i], contents.bytes,
                  written ? *written : contents.bytes, options, report);
  return report;
}

// The style of the script of ours at `file` (brezlin.js), if one stands there.
std::optional<pages::PageStyle> LinkedStyle(const fs::path& file) {
  const FileContents current = ReadFile(file, Links::kRefuse, kDefaultMaxPageSize);
  if (!current.error.empty()) return std::nullopt;
  for (const auto& [script, style] : {std::pair{PageScript(), pages::PageStyle::kCsp},
                                      std::pair{RevealScript(), pages::PageStyle::kRevealCsp}}) {
    if (current.bytes.starts_with(script.substr(0, script.find('\n') + 1))) return style;
  }
  return std::nullopt;
}

Plan MakePlan(const pages::FileList& list, const std::vector<fs::path>& roots,
              const Options& options) {
  Plan plan;
  // A file of the site's own where ours would go is never replaced: its
  // pages are left as they are where they would ask for it.
  plan.files_blocked = BlockedFiles(roots, options);
  plan.linked_styles.resize(roots.size());
  if (!options.script_url_given) {
    for (std::size_t r = 0; r < roots.size(); ++r) {
      plan.linked_styles[r] = LinkedStyle(FilesPlace(roots[r]) / kScriptName);
    }
  }
  plan.copies.resize(list.files.size());
  plan.is_copy.resize(list.files.size());
  const auto key = [](const fs::path& folder, std::string_view name) {
    return folder.string() + '\0' + std::string(name);
  };
  std::unordered_map<std::string, std::size_t> pages;
  for (std::size_t i = 0; i < list.files.size(); ++i) {
    const std::string name = list.files[i].filename().string();
    if (pages::HasExtension(name, {".html", ".htm"})) {
      pages.emplace(key(list.files[i].parent_path(), name), i);
      // A page given by its path: its copies beside it were not looked for.
      if (list.way[i].empty()) {
        for (const Compression compression : {Compression::kGzip, Compression::kBrotli}) {
          plan.copies[i].push_back(name + std::string(CompressionSuffix(compression)));
        }
      }
    }
  }
  for (std::size_t i = 0; i < list.files.size(); ++i) {
    const std::string name = list.files[i].filename().string();
    if (CompressionOf(name) == Compression::kNone) continue;
    const auto page = pages.find(key(list.files[i].parent_path(), UncompressedName(name)));
    if (page == pages.end() || list.way[page->second].empty()) continue;
    plan.copies[page->second].push_back(name);
    plan.is_copy[i] = true;
  }
  return plan;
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

brezlin_style StreamStyle(pages::PageStyle style) {
  switch (style) {
    case pages::PageStyle::kCsp:
      return BREZLIN_STYLE_CSP;
    case pages::PageStyle::kReveal:
      return BREZLIN_STYLE_REVEAL;
    case pages::PageStyle::kRevealCsp:
      return BREZLIN_STYLE_REVEAL_CSP;
    case pages::PageStyle::kStrong:
      break;
  }
  return BREZLIN_STYLE_STRONG;
}

// The page on standard input, protected as it comes through the same C
// interface a server's module uses, so that the two write the same bytes:
// what is ready goes out at once, and memory stays bounded however long
// the page. Its findings are listed as they come.
int ProtectStandardInput(const Options& options, Streams& streams) {
  struct Listing {
    const Options& options;
    Streams& streams;
  } listing{options, streams};
  brezlin_options stream_options{};
  stream_options.style = StreamStyle(options.protect.style);
  stream_options.script_url = options.protect.script_url.c_str();
  stream_options.stylesheet_url = options.protect.stylesheet_url.c_str();
  stream_options.context = &listing;
  stream_options.found = [](void* context, const brezlin_finding* found) {
    auto& listing = *static_cast<Listing*>(context);
    pages::Finding finding;
    finding.address = found->address;
    if (found->note != nullptr) finding.note = found->note;
    finding.position = {found->line, found->column};
    finding.output_position = {found->output_line, found->output_column};
    Report report;
    ListFindings(kStandardStream, {finding}, listing.options.dry_run, true, report);
    listing.streams.out << report.out;
    listing.streams.err << report.err;
  };
  const char* error = nullptr;
  const std::unique_ptr<brezlin_stream, void (*)(brezlin_stream*)> page(
      brezlin_stream_new(&stream_options, &error), brezlin_stream_free);
  if (!page) {
    streams.err << kProgram << ": " << (error != nullptr ? error : "out of memory") << "\n";
    return kExitRefusedInput;
  }
  const auto send = [&](const brezlin_bytes& ready) {
    if (!options.dry_run && ready.size > 0)
      streams.out.write(ready.data, static_cast<std::streamsize>(ready.size));
  };
  brezlin_bytes ready{};
  std::string problem;
  const auto feed = [&](std::string_view piece, std::size_t before) {
    if (piece.size() > options.max_page_size - before) {
      // What came so far goes on; the rest is not read.
      problem = "standard input: " + TooLarge(options.max_page_size) + "; stopped reading there";
      brezlin_stream_feed(page.get(), piece.data(), options.max_page_size - before, &ready);
      send(ready);
      brezlin_stream_pass(page.get(), problem.c_str(), &ready);
      send(ready);
      return false;
    }
    brezlin_stream_feed(page.get(), piece.data(), piece.size(), &ready);
    send(ready);
    return true;
  };
  if (streams.mapped_in) {
    constexpr std::size_t kPiece = 1024 * 1024;
    for (std::size_t at = 0; at < streams.mapped_in->size(); at += kPiece) {
      if (!feed(streams.mapped_in->substr(at, kPiece), at)) break;
    }
  } else {
    char buffer[64 * 1024];
    std::size_t total = 0;
    while (streams.in.read(buffer, sizeof buffer) || streams.in.gcount() > 0) {
      const std::string_view piece(buffer, static_cast<std::size_t>(streams.in.gcount()));
      if (!feed(piece, total)) break;
      total += piece.size();
    }
    if (problem.empty() && streams.in.bad()) problem = "cannot read standard input";
  }
  brezlin_stream_finish(page.get(), &ready);
  send(ready);
  if (problem.empty() && brezlin_stream_passed(page.get()) == BREZLIN_PASSED_REFUSED) {
    problem = std::string("-: ") + brezlin_stream_reason(page.get());
  }
  if (brezlin_stream_links_files(page.get()))
    SayWhatPagesNeed(options, kStandardStream, streams.err);
  if (!problem.empty()) streams.err << kProgram << ": " << problem << "\n";
  const int written = FinishOutput(streams);
  return problem.empty() ? written : kExitRefusedInput;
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
  std::size_t copies_rewritten = 0;

  void Add(const Report& report) {
    left_alone += report.left_alone;
    copies_rewritten += report.copies_rewritten;
    problems += report.copy_problems;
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
      case Outcome::kCopy:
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
    if (copies_rewritten > 0)
      line += "; " + count(copies_rewritten, "precompressed copy", "precompressed copies") +
              (dry_run ? " would be compressed again" : " compressed again");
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
  const Plan plan = MakePlan(list, roots, *options);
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
  // Pages left in the style of the files there, which other files would change.
  std::vector<bool> root_keeps_files(roots.size(), false);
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
            return ProtectFile(list, i, *options, plan);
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
          if (report.other_linked_style) root_keeps_files[list.root_of[i]] = true;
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
        if (const auto& blocked = plan.files_blocked[r]) {
          Report report;
          Problem(report, blocked->file.string(), blocked->why);
          print(report);
          continue;
        }
        if (root_keeps_files[r]) {
          Report report;
          Problem(report, (FilesPlace(roots[r]) / kScriptName).string(),
                  "not replaced: pages that ask for it are protected in the " +
                      std::string(pages::StyleName(*plan.linked_styles[r])) + " style");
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
