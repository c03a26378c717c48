/*
 * Runs the command line program inside the test process, with string streams in place of the
 * standard ones, and compares its exit status, its two outputs and the bytes it leaves on disk.
 * Most tests share a fixture that copies a small site into a temporary folder, so a test can
 * change, break or lock files without touching the originals. Results are held against golden
 * files, after the temporary path has been cut from the messages and, where a test checks it
 * separately or not at all, the closing summary line too. Snapshots taken before and after a run
 * show what was rewritten, since they hold modification times as well as bytes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "obfuscation.h"
#include "reveal.h"

namespace brezlin::cli {
namespace {

namespace fs = std::filesystem;

// Read but not written by these tests: `site` is the input that gets copied, `expected` holds the
// golden output.
const fs::path kFixtures = BREZLIN_FIXTURES;

struct Result {
  int status;
  std::string out;
  std::string err;
};

// The views point into `args`, which outlives the call. Since Run works in this process, a
// resource limit or signal setting changed by a test applies to it as well. Without `input`,
// standard input is at its end from the start.
Result RunWith(const std::vector<std::string>& args, const std::string& input = "") {
  const std::vector<std::string_view> views(args.begin(), args.end());
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(views, in, out, err);
  return {status, out.str(), err.str()};
}

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one asks fs::exists.
std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The stream is a temporary that ends with the statement, so the bytes are flushed and the file
// closed before the next line runs. An existing file is cut to nothing first.
void Write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Searches from the start again after each replacement, so `to` must not contain `from` and `from`
// must not be empty, or the loop would not end.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

// Standard error without the summary line that ends a run over paths.
std::string WithoutSummary(const std::string& err, std::string_view command = "protect") {
  // Takes the last place where the start of a summary occurs and accepts it if it begins a line
  // and the newline after it is the last byte of the text. The test for 0 comes before err[at -
  // 1], which would otherwise read in front of the string. When there is no such line the
  // expectation fails and the text comes back whole, so the caller's own comparison still runs.
  const std::string start = "brezlin-cli: " + std::string(command) + ": ";
  const std::size_t at = err.rfind(start);
  const bool summary = at != std::string::npos && (at == 0 || err[at - 1] == '\n') &&
                       err.find('\n', at) == err.size() - 1;
  EXPECT_TRUE(summary) << err;
  return summary ? err.substr(0, at) : err;
}

// A copy of the fixture site in a fresh temporary folder, removed afterwards.
class ProtectCommand : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique letters over the X's in place, so the pattern has to be a string
    // of our own, and root_ is taken from it after the call.
    std::string pattern = (fs::temp_directory_path() / "brezlin-protect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    site_ = root_ / "site";
    fs::copy(kFixtures / "site", site_, fs::copy_options::recursive);
  }
  void TearDown() override {
    // Errors go into `ignored`: a folder that cannot be removed neither throws nor fails the test.
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  // Each file under `folder` with its bytes and its modification time.
  static std::map<fs::path, std::pair<std::string, fs::file_time_type>> Snapshot(
      const fs::path& folder) {
    // Keyed by the path below `folder`, so that snapshots can be looked up with names such as
    // "docs/nested.htm". With the time in the value, a file rewritten with the very same bytes
    // still counts as changed.
    std::map<fs::path, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), folder)] = {Contents(entry.path()),
                                                     fs::last_write_time(entry.path())};
      }
    }
    return files;
  }

  // Messages name the copy; the golden files name "site".
  std::string Relative(const std::string& text) const {
    // Turns "<root>/site/text.html" into "site/text.html", wherever the temporary folder lies.
    return Replaced(text, root_.string() + "/", "");
  }

  // The folder removed after the test. Tests put here, beside the site, what must lie outside it,
  // such as links and folders of their own.
  fs::path root_;
  fs::path site_;
};

TEST_F(ProtectCommand, protects_the_fixture_site_as_the_golden_files_say) {
  const auto before = Snapshot(site_);
  const Result result = RunWith({"protect", site_.string()});
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Relative(result.err), Contents(kFixtures / "expected" / "reports.txt"));
  const auto after = Snapshot(site_);
  // A file with a golden counterpart is compared by its bytes; for the others the time must be
  // unchanged too. A file the run created without a golden one is not in `before`, so at() throws
  // and the test fails.
  for (const auto& [path, file] : after) {
    const fs::path golden = kFixtures / "expected" / "strong" / path;
    if (fs::exists(golden)) {
      EXPECT_EQ(file.first, Contents(golden)) << path;
    } else {
      EXPECT_EQ(file, before.at(path)) << path;  // not a page
    }
  }
  // Untouched pages are not even rewritten.
  for (const char* page : {"plain.html", "legacy/shift_jis.html"}) {
    EXPECT_EQ(after.at(page), before.at(page)) << page;
  }
  // The second run finds nothing to do.
  const Result again = RunWith({"protect", site_.string()});
  EXPECT_EQ(again.status, kExitOk);
  // Equal times mean that the second run did not even write the same bytes again.
  EXPECT_EQ(Snapshot(site_), after);
}

// The list of changes goes to standard output and the addresses left alone to standard error, so
// the two are held against different golden files.
TEST_F(ProtectCommand, dry_run_lists_what_would_change_and_changes_nothing) {
  const auto before = Snapshot(site_);
  const Result result = RunWith({"protect", "--dry-run", site_.string()});
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(Relative(result.out), Contents(kFixtures / "expected" / "dry-run.txt"));
  // Nothing is written, so no place in a written page is given.
  const std::string reports =
      std::regex_replace(Contents(kFixtures / "expected" / "reports.txt"),
                         std::regex(R"( \(in the written page: \d+:\d+\))"), "");
  // The summary is cut from both sides because the dry run has its own wording, "would change",
  // which is checked in full below.
  EXPECT_EQ(WithoutSummary(Relative(result.err)), WithoutSummary(reports));
  EXPECT_TRUE(
      result.err.ends_with("brezlin-cli: protect: 12 pages would change, 3 unchanged; 1 "
                           "file not rewritten (.txt 1); 17 addresses left alone\n"))
      << result.err;
  EXPECT_EQ(Snapshot(site_), before);
}

TEST_F(ProtectCommand, csp_style_includes_the_script_once_and_writes_it_at_the_root) {
  // Given a folder, protect puts the two files at the top of that folder and has each page link to
  // them from where it lies.
  const Result result = RunWith({"protect", "--style", "csp", site_.string()});
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(Contents(site_ / "brezlin.js"), PageScript());
  EXPECT_EQ(Contents(site_ / "brezlin.css"), PageStylesheet());
  // Each page asks relative to itself, so the folder works wherever it is served.
  const std::pair<const char*, std::string> pages[] = {
      {"links.html", ""}, {"text.html", ""}, {"crlf-bom.html", ""}, {"docs/nested.htm", "../"}};
  // `up` leads from the page to the top of the site: nothing for a page there, "../" for
  // docs/nested.htm, one folder down.
  for (const auto& [page, up] : pages) {
    const std::string tag = "<script src=\"" + up + "brezlin.js\"></script>";
    const std::string bytes = Contents(site_ / page);
    EXPECT_NE(bytes.find(tag), std::string::npos) << page;
    // The first and the last place of the tag are the same, so it occurs exactly once.
    EXPECT_EQ(bytes.find(tag), bytes.rfind(tag)) << page;
    EXPECT_NE(bytes.find("href=\"" + up + "brezlin.css\""), std::string::npos) << page;
    // The style exists for pages that may not run inline scripts, so none may be left in the page.
    EXPECT_EQ(bytes.find("<script>"), std::string::npos) << page;
  }
  EXPECT_EQ(Contents(site_ / "plain.html"), Contents(kFixtures / "site" / "plain.html"));
  const auto after = Snapshot(site_);
  // Also covers the option written with an equals sign. The snapshot includes brezlin.js and
  // brezlin.css, so files that are already up to date are not written again either.
  EXPECT_EQ(RunWith({"protect", "--style=csp", site_.string()}).status, kExitOk);
  EXPECT_EQ(Snapshot(site_), after);
}

// Pages whose head holds a script above the encoding declaration, or
// content after it, or a <base href>: each style puts its elements just
// before the first change, in the body, and asks for linked files as the
// base resolves them, leaving alone only a page whose base names another
// origin. Again changes nothing, and check reports what protect listed.
TEST_F(ProtectCommand, elements_go_before_the_first_change_under_any_head_in_every_style) {
  // The link is the first thing to change in each page, which fixes where the added elements are
  // expected: between "Mail " and the link.
  const std::string body = "<body><p>Mail <a href=\"mailto:anna@example.org\">anna</a></p></body>";
  const std::map<fs::path, std::string> pages = {
      {"gtm.html",
       "<!doctype html><head><script>(function(d){var j=d.createElement('script');j.async=true;"
       "j.src='gtm.js';d.head.appendChild(j)})(document);</script><meta charset=\"utf-8\">"
       "<script src=app.js></script></head>" +
           body},
      {"pixel.html",
       "<!doctype html><head><meta charset=\"utf-8\"><title>{{title}}</title>{{title}}"
       "<noscript><img src=\"px.gif\"></noscript><script src=app.js></script></head>" +
           body},
      {"sub/base.html",
       "<!doctype html><head><meta charset=\"utf-8\"><base href=\"deeper/\"></head>" + body},
      {"sub/far.html",
       "<!doctype html><head><base href=\"https://cdn.example.com/\"><meta "
       "charset=\"utf-8\"></head>" +
           body},
  };
  for (const std::string style : {"strong", "csp", "reveal", "reveal-csp"}) {
    // Each style gets a folder of its own, so no run meets pages or files written by the one
    // before.
    const fs::path folder = root_ / ("head-" + style);
    fs::create_directories(folder / "sub");
    for (const auto& [name, bytes] : pages) Write(folder / name, bytes);
    const Result result = RunWith({"protect", "--style", style, folder.string()});
    EXPECT_EQ(result.status, kExitOk) << style;
    // True for csp and reveal-csp, the two styles that link files. A <base href> matters to those
    // alone, since the other two write their elements into the page.
    const bool files = style.ends_with("csp");
    for (const auto& [name, bytes] : pages) {
      const std::string out = Contents(folder / name);
      // The linked files would be asked of another origin, where protect cannot put them, so the
      // page must stay byte for byte and its address be listed.
      if (files && name == "sub/far.html") {
        EXPECT_EQ(out, bytes);
        EXPECT_EQ(WithoutSummary(result.err),
                  (folder / name).string() +
                      ":1:106: anna@example.org left alone: its <base href> sends browsers "
                      "elsewhere for the files protect links (--script-url and "
                      "--stylesheet-url can name them)\n");
        continue;
      }
      const std::string ours = files ? "<link rel=\"stylesheet\" href=\"" : "<style>";
      // Just before the link, the first change; under the base, one folder further up.
      EXPECT_NE(out.find("<p>Mail " + ours), std::string::npos) << style << name;
      // sub/base.html resolves links from sub/deeper/, so it takes two steps up to reach the
      // folder where brezlin.js lies; without the base it would be one.
      if (files && name == "sub/base.html") {
        EXPECT_NE(out.find("<script src=\"../../brezlin.js\">"), std::string::npos) << out;
      }
    }
    if (!files) {
      // Where nothing has to be linked, no page is left alone, not even the one with the foreign
      // base.
      EXPECT_EQ(WithoutSummary(result.err), "") << style;
    }
    const auto after = Snapshot(folder);
    EXPECT_EQ(RunWith({"protect", "--style", style, folder.string()}).status, kExitOk);
    EXPECT_EQ(Snapshot(folder), after) << style;
    // What check reports, as protect listed it.
    const Result checked = RunWith({"check", folder.string()});
    // In the styles that link files, far.html still holds its plain address and check has to
    // report it; in the others check has nothing to print.
    EXPECT_EQ(checked.out.empty(), !files) << style;
    if (files) {
      EXPECT_TRUE(checked.out.starts_with((folder / "sub/far.html").string() + ":1:"));
      EXPECT_NE(checked.out.find(": anna@example.org (found by"), std::string::npos);
      // One line in all: the far page is reported once and the three protected pages not at all.
      EXPECT_EQ(std::count(checked.out.begin(), checked.out.end(), '\n'), 1) << checked.out;
    }
  }
}

// A script or stylesheet of the site's own where ours would go is never
// replaced, and the pages that would ask for it stay as they are; one of ours,
// of any version, is brought up to date.
TEST_F(ProtectCommand, csp_style_never_replaces_a_sites_own_script_or_stylesheet) {
  // `bytes` is what already lies at `file` before the run; `replaced` says whether protect may
  // take it for its own and overwrite it.
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    bool replaced;
  };
  // The script of an earlier version is the first line of today's script with another body after
  // it, so that line alone has to be enough to know it as ours. An empty file lacks the line and
  // counts as the site's. The reveal files belong to protect too, and change over to the files of
  // the csp style.
  const Case cases[] = {
      {"the site's script", "brezlin.js", "console.log('mine');\n", false},
      {"the site's stylesheet", "brezlin.css", "body{color:red}\n", false},
      {"an empty file of the site's", "brezlin.js", "", false},
      {"our script of an earlier version", "brezlin.js",
       std::string(PageScript().substr(0, PageScript().find('\n') + 1)) + "(function(){})()\n",
       true},
      {"our reveal script", "brezlin.js", std::string(RevealScript()), true},
      {"our reveal stylesheet", "brezlin.css", std::string(RevealStylesheet()), true},
  };
  // The address starts at column 20: three characters of <p>, three of "<a ", six up to the quote
  // and seven of "mailto:" come before it.
  const std::string page = "<p><a href=\"mailto:a@example.org\">me</a></p>\n";
  for (const Case& c : cases) {
    // Built anew for each case, since a successful run would leave a protected page and both files
    // behind.
    const fs::path folder = root_ / "own";
    fs::remove_all(folder);
    fs::create_directory(folder);
    Write(folder / "index.html", page);
    Write(folder / c.file, c.bytes);
    const Result result = RunWith({"protect", "--style", "csp", folder.string()});
    // Both files are compared although the case placed just one of them: the other has to be
    // written next to it.
    if (c.replaced) {
      EXPECT_EQ(result.status, kExitOk) << c.name << result.err;
      EXPECT_NE(Contents(folder / "index.html"), page) << c.name;
      EXPECT_EQ(Contents(folder / "brezlin.js"), PageScript()) << c.name;
      EXPECT_EQ(Contents(folder / "brezlin.css"), PageStylesheet()) << c.name;
      continue;
    }
    // One file that may not be written is enough to fail the run, and the page that would ask for
    // it must not be changed, or it would link to a script or stylesheet that is not protect's.
    EXPECT_EQ(result.status, kExitRefusedInput) << c.name;
    EXPECT_EQ(Contents(folder / "index.html"), page) << c.name;
    EXPECT_EQ(Contents(folder / c.file), c.bytes) << c.name;
    const std::string file = (folder / c.file).string();
    EXPECT_NE(result.err.find("brezlin-cli: " + (folder / "index.html").string() +
                              ": would ask for " + file + ", which protect may not write\n" +
                              (folder / "index.html").string() +
                              ":1:20: a@example.org left alone: the page is left as it is\n"),
              std::string::npos)
        << c.name << result.err;
    EXPECT_NE(result.err.find("brezlin-cli: " + file +
                              ": a file of the site's own, not protect's: not replaced\n"),
              std::string::npos)
        << c.name << result.err;
  }
}

// A page whose own policy blocks inline scripts links the files in the strong
// style too, and they are written where it asks; without such a page, none.
TEST_F(ProtectCommand, a_page_policy_against_inline_scripts_gets_the_files_in_the_strong_style) {
  const fs::path folder = root_ / "policy";
  fs::create_directories(folder / "docs");
  // default-src stands in for a missing script-src, so 'self' alone blocks inline scripts here
  // although the policy does not name them.
  Write(folder / "docs" / "a.html",
        "<head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">"
        "</head><p>anna@example.org</p>\n");
  Write(folder / "b.html", "<p>bob@example.org</p>\n");
  EXPECT_EQ(RunWith({"protect", folder.string()}).status, kExitOk);
  EXPECT_EQ(Contents(folder / "brezlin.js"), PageScript());
  EXPECT_EQ(Contents(folder / "brezlin.css"), PageStylesheet());
  // The files are written once at the top of the folder given, so the page in docs/ reaches them
  // with "../".
  EXPECT_NE(Contents(folder / "docs" / "a.html").find("<script src=\"../brezlin.js\"></script>"),
            std::string::npos);
  // The choice is made for each page: its neighbour has no policy and keeps the script inside.
  EXPECT_NE(Contents(folder / "b.html").find("<script>"), std::string::npos);
  // Takes away the one page that needed the files, and the files themselves. c.html gives the
  // second run something to change, so the missing file is not just the result of a run with
  // nothing to do.
  fs::remove_all(folder / "docs");
  fs::remove(folder / "brezlin.js");
  fs::remove(folder / "brezlin.css");
  Write(folder / "c.html", "<p>carol@example.org</p>\n");
  EXPECT_EQ(RunWith({"protect", folder.string()}).status, kExitOk);
  EXPECT_FALSE(fs::exists(folder / "brezlin.js"));
}

TEST_F(ProtectCommand, reveal_csp_style_writes_the_reveal_files_at_the_root) {
  // The same two names and places as with csp, but holding the reveal script and stylesheet.
  EXPECT_EQ(RunWith({"protect", "--style", "reveal-csp", site_.string()}).status, kExitOk);
  EXPECT_EQ(Contents(site_ / "brezlin.js"), RevealScript());
  EXPECT_EQ(Contents(site_ / "brezlin.css"), RevealStylesheet());
  EXPECT_NE(Contents(site_ / "text.html").find("<script src=\"brezlin.js\"></script>"),
            std::string::npos);
}

TEST_F(ProtectCommand, csp_files_are_where_the_pages_ask_or_what_they_need_is_said) {
  // `args` may hold the word SITE, which stands for the copy of the site. The real path is not
  // known when the table is built, because each case gets a new temporary folder.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after protect --style csp
    std::string input;
    std::vector<std::string> written;  // relative to the site
    std::string asks;                  // in a page's output
    std::string said;                  // on standard error
  };
  const std::string folder = "SITE/docs";
  // The folder given counts as the top, and for a single page the folder it lies in: both put the
  // files in docs/ and link them without "../". A script URL given by the user stops the writing
  // of the script but not of the stylesheet. Standard input has no folder, so its page asks from
  // the root of the server and both files are left to the user.
  const Case cases[] = {
      {"a folder below the site root",
       {folder},
       "",
       {"docs/brezlin.js", "docs/brezlin.css"},
       "src=\"brezlin.js\"",
       ""},
      {"one page",
       {"SITE/docs/nested.htm"},
       "",
       {"docs/brezlin.js", "docs/brezlin.css"},
       "src=\"brezlin.js\"",
       ""},
      {"a URL of the user's own",
       {"--script-url", "https://cdn.example/b.js", "SITE/docs/nested.htm"},
       "",
       {"docs/brezlin.css"},
       "src=\"https://cdn.example/b.js\"",
       "brezlin-cli: the changed pages ask for https://cdn.example/b.js: not written by protect; "
       "put the output of 'brezlin-cli script' there\n"},
      {"standard input",
       {"-"},
       Contents(kFixtures / "site" / "text.html"),
       {},
       "src=\"/brezlin.js\"",
       "brezlin-cli: - asks for /brezlin.js: not written by protect; put the output of "
       "'brezlin-cli script' there\nbrezlin-cli: - asks for /brezlin.css: not written by "
       "protect; put the output of 'brezlin-cli stylesheet' there\n"},
  };
  for (const Case& c : cases) {
    // Run by hand to start each case from an untouched copy; otherwise files written by one case
    // would be found by the next.
    TearDown();
    SetUp();
    std::vector<std::string> args = {"protect", "--style", "csp"};
    for (const std::string& arg : c.args) args.push_back(Replaced(arg, "SITE", site_.string()));
    const Result result = RunWith(args, c.input);
    EXPECT_EQ(result.status, kExitOk) << c.name;
    // Looks in both folders for both names, so a file written in the wrong place fails the case as
    // surely as a missing one.
    for (const char* file : {"brezlin.js", "brezlin.css", "docs/brezlin.js", "docs/brezlin.css"}) {
      const bool wanted = std::find(c.written.begin(), c.written.end(), file) != c.written.end();
      EXPECT_EQ(fs::exists(site_ / file), wanted) << c.name << ": " << file;
    }
    const std::string page = c.input.empty() ? Contents(site_ / "docs/nested.htm") : result.out;
    EXPECT_NE(page.find(c.asks), std::string::npos) << c.name;
    // A run over standard input ends without a summary line, so its messages are compared whole;
    // WithoutSummary would fail there.
    EXPECT_EQ(c.input.empty() ? WithoutSummary(result.err) : result.err, c.said) << c.name;
  }
}

TEST_F(ProtectCommand, standard_input_goes_to_standard_output) {
  const std::string page = Contents(site_ / "text.html");
  const Result result = RunWith({"protect", "-"}, page);
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(result.out, Contents(kFixtures / "expected" / "strong" / "text.html"));
  const Result listed = RunWith({"protect", "--dry-run", "-"}, page);
  // "-" takes the place of the path in front of the line and column.
  EXPECT_TRUE(listed.out.starts_with("-:5:13: ivan@example.org\n")) << listed.out;
  // The length is given because a string made from the literal alone would end before the NUL:
  // seven characters and the NUL make 8.
  const Result binary = RunWith({"protect", "-"}, std::string("a@b.org\0", 8));
  EXPECT_EQ(binary.status, kExitRefusedInput);
  // The page streams on as it came, nothing lost.
  EXPECT_EQ(binary.out, std::string("a@b.org\0", 8));
  // What check will report there is listed, as for the pages protect changes.
  EXPECT_EQ(binary.err,
            "-:1:1: a@b.org left alone: the page is left as it is\n"
            "brezlin-cli: -: holds a NUL byte: not an HTML page\n");
}

TEST_F(ProtectCommand, writes_through_links_and_keeps_permissions) {
  const fs::path page = site_ / "text.html";
  // Mode 0640, a mix unlikely to come from default permissions by chance, so it shows that the
  // page's own mode was kept.
  fs::permissions(page, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(page, root_ / "link.html");
  EXPECT_EQ(RunWith({"protect", (root_ / "link.html").string()}).status, kExitOk);
  // The link must still be a link: putting a new file in its place would leave the page behind it
  // unprotected.
  EXPECT_TRUE(fs::is_symlink(root_ / "link.html"));
  EXPECT_EQ(Contents(page), Contents(kFixtures / "expected" / "strong" / "text.html"));
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file is left next to it.
  std::size_t files = 0;
  // Counts the entries of the folder, subfolders included, and compares with the fixture; a
  // leftover file would make one more.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(site_)) ++files;
  EXPECT_EQ(files, std::distance(fs::directory_iterator(kFixtures / "site"), {}));
}

TEST_F(ProtectCommand, bad_input_is_named_and_the_other_files_are_still_protected) {
  const std::string protected_text = Contents(kFixtures / "expected" / "strong" / "text.html");
  struct Case {
    const char* name;
    // Makes the bad input at the path and returns the message for it. The message is built here
    // because the path it names can differ: the loop case blames the link inside the folder, not
    // the folder.
    std::function<std::string(const fs::path& bad)> make;  // returns the expected message
    std::string listed = "";  // and after it, the place of its address as "path:listed"
  };
  const Case cases[] = {
      {"missing", [](const fs::path& bad) { return bad.string() + ": No such file or directory"; }},
      {"binary",
       [](const fs::path& bad) {
         Write(bad, std::string("<p>a@example.org\0\x01", 19));
         return bad.string() + ": holds a NUL byte: not an HTML page";
       },
       "1:4: a@example.org left alone: the page is left as it is"},
      {"fifo",
       [](const fs::path& bad) {
         ::mkfifo(bad.c_str(), 0644);
         // Nothing writes to this pipe, so a plain open for reading would wait forever; it has to
         // be told from a file before that.
         return bad.string() + ": not a regular file";
       }},
      {"loop",
       [](const fs::path& bad) {
         // The folder is itself named loop.html, and its link "back" leads to the folder again, so
         // a search that followed it would go round in a circle.
         fs::create_directory(bad);
         fs::create_directory_symlink(bad, bad / "back");
         return (bad / "back").string() + ": symbolic link loop, not followed";
       }},
      {"huge",
       [](const fs::path& bad) {
         // A small page followed by 2 GiB of NUL bytes, sparse on disk.
         Write(bad, "<p>a@example.org</p>");
         fs::resize_file(bad, std::uintmax_t{2} << 30);
         return bad.string() +
                ": larger than 256 MiB, more than a page may hold (--max-page-size raises the "
                "limit)";
       }},
  };
  for (const Case& c : cases) {
    const fs::path bad = root_ / (std::string(c.name) + ".html");
    std::string message = "brezlin-cli: " + c.make(bad) + "\n";
    // For a path the refusal comes first and the address left in the page after it; on standard
    // input the order is the other way round.
    if (!c.listed.empty()) message += bad.string() + ":" + c.listed + "\n";
    // Read after make() and before the run. The check for a regular file also keeps Contents from
    // waiting on the pipe.
    const std::string bad_bytes = fs::is_regular_file(bad) ? Contents(bad) : "";
    // The case before has protected this page, so the original is put back.
    Write(site_ / "text.html", Contents(kFixtures / "site" / "text.html"));
    // The bad path comes first, so the good page is protected only if the run goes on after a
    // failure.
    const Result result = RunWith({"protect", bad.string(), (site_ / "text.html").string()});
    EXPECT_EQ(result.status, kExitRefusedInput) << c.name;
    EXPECT_EQ(WithoutSummary(result.err), message) << c.name;
    EXPECT_EQ(Contents(site_ / "text.html"), protected_text) << c.name;
    if (fs::is_regular_file(bad)) {
      EXPECT_EQ(Contents(bad), bad_bytes) << c.name;
    }
  }
}

// A page whose elements nest too deep costs only the part that does: its
// address is listed, the page stays byte for byte, and that is no failure.
TEST_F(ProtectCommand, a_part_nested_too_deep_is_set_aside_and_listed) {
  const fs::path deep = root_ / "deep.html";
  std::string page;
  // The page is a single line of 300,000 tags of six characters each, 1,800,000 in all, which puts
  // the address at column 1800001.
  for (int k = 0; k < 300'000; ++k) page += "<span>";
  page += "a@example.org";
  Write(deep, page);
  const Result result = RunWith({"protect", deep.string()});
  // Unlike a page refused as a whole, this one leaves the exit status at success.
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(WithoutSummary(result.err),
            deep.string() + ":1:1800001: a@example.org left alone: nested too deep\n");
  EXPECT_EQ(Contents(deep), page);
}

TEST_F(ProtectCommand, a_folder_named_like_a_page_is_searched_as_a_folder_and_stray_links_ignored) {
  // Has the extension of a page but is a folder: it must be searched, not refused as no regular
  // file.
  const fs::path folder = root_ / "folder.html";
  fs::create_directory(folder);
  fs::copy(site_ / "text.html", folder / "inner.html");
  // A broken link to something that is no page is said, but no failure.
  fs::create_symlink(root_ / "nowhere", folder / "jquery.js");
  const Result result = RunWith({"protect", folder.string()});
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(WithoutSummary(result.err), "brezlin-cli: " + (folder / "jquery.js").string() +
                                            ": dangling symbolic link, not followed\n");
  EXPECT_EQ(Contents(folder / "inner.html"),
            Contents(kFixtures / "expected" / "strong" / "text.html"));
}

TEST_F(ProtectCommand, a_link_not_followed_is_said_and_fails_the_run_only_with_strict) {
  const fs::path folder = root_ / "docs";
  // `said` is the text expected before the summary, `counted` the end of the summary line itself.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, fs::path>> links;  // in the folder, to
    std::string said;
    std::string counted;
  };
  const std::string outside = ": symbolic link to outside the folders given, not followed\n";
  const std::string dangling = ": dangling symbolic link, not followed\n";
  const Case cases[] = {
      {"none", {}, "", ""},
      {"a page outside",
       {{"other.html", site_ / "text.html"}},
       "brezlin-cli: " + (folder / "other.html").string() + outside,
       "; 1 symbolic link not followed (1 to outside the folders given)"},
      {"a page to nothing",
       {{"gone.html", root_ / "gone.html"}},
       "brezlin-cli: " + (folder / "gone.html").string() + dangling,
       "; 1 symbolic link not followed (1 dangling)"},
      {"a folder outside and a script to nothing",
       {{"_static", site_}, {"jquery.js", root_ / "gone.js"}},
       "brezlin-cli: " + (folder / "_static").string() + outside +
           "brezlin-cli: " + (folder / "jquery.js").string() + dangling,
       "; 2 symbolic links not followed (1 to outside the folders given, 1 dangling)"},
  };
  const std::string original = Contents(site_ / "text.html");
  const std::string expected = Contents(kFixtures / "expected" / "strong" / "text.html");
  for (const Case& c : cases) {
    for (const bool strict : {false, true}) {
      // The run protects page.html, so the folder is rebuilt for each case and again for the run
      // with --strict.
      fs::remove_all(folder);
      fs::create_directory(folder);
      Write(folder / "page.html", original);
      for (const auto& [name, target] : c.links) fs::create_symlink(target, folder / name);
      const Result result = strict ? RunWith({"protect", "--strict", folder.string()})
                                   : RunWith({"protect", folder.string()});
      // --strict changes the exit status and nothing else: messages, summary and the protected
      // page are expected to be the same in both runs.
      const bool fails = strict && !c.links.empty();
      EXPECT_EQ(result.status, fails ? kExitRefusedInput : kExitOk) << c.name << strict;
      EXPECT_EQ(WithoutSummary(result.err), c.said) << c.name << strict;
      // With no links `counted` is empty, and this asks just that the text ends with a newline.
      EXPECT_TRUE(result.err.ends_with(c.counted + "\n")) << c.name << strict << result.err;
      EXPECT_EQ(Contents(folder / "page.html"), expected) << c.name << strict;
      // The target of the outside link must not change through the link. A link named as an
      // argument is written through, but one met while searching a folder is not when it leads
      // outside the folders given.
      EXPECT_EQ(Contents(site_ / "text.html"), original) << c.name << strict;
    }
  }
}

TEST_F(ProtectCommand, a_failed_write_leaves_the_page_whole_and_no_temporary_file) {
  // A file size limit stands in for a full disk: the write fails part way.
  const fs::path page = site_ / "text.html";
  const std::string original = Contents(page);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with the error "File too
  // large", which protect can then report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // links.html fits, text.html does not, whatever the size of our head elements.
  const auto links_size = fs::file_size(kFixtures / "expected" / "strong" / "links.html");
  const auto text_size = fs::file_size(kFixtures / "expected" / "strong" / "text.html");
  // The limit below lies between the two sizes, so the test makes sense only while the protected
  // links.html is the smaller page.
  ASSERT_LT(links_size, text_size);
  // Halfway between the sizes: with 1000 and 3000 bytes the limit would be 2000, so one page fits
  // and the other breaks off part way. Just the soft limit is lowered, so it can be raised again
  // without special rights.
  small.rlim_cur = (links_size + text_size) / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The page that fails comes first, so links.html shows that the run went on. The limit binds the
  // whole process, so it and the signal handler are put back right after the run, before results
  // are checked.
  const Result result = RunWith({"protect", page.string(), (site_ / "links.html").string()});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result.status, kExitRefusedInput);
  EXPECT_EQ(WithoutSummary(result.err),
            "brezlin-cli: " + page.string() + ": cannot write: File too large\n");
  EXPECT_EQ(Contents(page), original);
  EXPECT_EQ(Contents(site_ / "links.html"),
            Contents(kFixtures / "expected" / "strong" / "links.html"));
  // The same number of entries as in the fixture: the half-written file has been removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(site_), {}),
            std::distance(fs::directory_iterator(kFixtures / "site"), {}));
}

TEST_F(ProtectCommand, unreadable_and_unwritable_files_are_named) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path unreadable = site_ / "links.html";
  // With no permissions at all the page cannot be opened, so this run fails on reading.
  fs::permissions(unreadable, fs::perms::none);
  const Result read = RunWith({"protect", unreadable.string()});
  EXPECT_EQ(read.status, kExitRefusedInput);
  EXPECT_EQ(WithoutSummary(read.err),
            "brezlin-cli: " + unreadable.string() + ": Permission denied\n");
  // The folder can still be searched and its page read, but no new file can be made in it. The
  // page keeps its own permissions, so the failure comes from the folder.
  fs::permissions(site_, fs::perms::owner_read | fs::perms::owner_exec);
  const Result write = RunWith({"protect", (site_ / "text.html").string()});
  EXPECT_EQ(write.status, kExitRefusedInput);
  // Just the fixed part of the message is compared; the system's reason after it is left open.
  EXPECT_TRUE(write.err.find(": cannot write: ") != std::string::npos) << write.err;
}

// Needs no fixture: x.html is not created, and the complaint must be about the arguments, not
// about a missing file.
TEST(ProtectUsage, wrong_usage_is_refused_before_any_file_is_touched) {
  struct Case {
    std::vector<std::string> args;
    std::string_view problem;
  };
  // Where two things are wrong the table fixes which is named: "--script-url=" comes without a
  // PATH as well, and the empty URL is what is reported. For the page size, 2G is over the limit
  // of 1G, 12Q has an unknown unit, and 0 is refused too.
  const Case cases[] = {
      {{"protect"}, "protect needs a PATH: an HTML file, a folder, or - for standard input"},
      {{"protect", "--fast", "x.html"}, "unknown option '--fast'"},
      {{"protect", "--style", "classic", "x.html"},
       "protect takes --style strong, csp, reveal or reveal-csp, not 'classic'"},
      {{"protect", "x.html", "--style"},
       "--style needs a value: strong, csp, reveal or reveal-csp"},
      {{"protect", "-", "x.html"}, "- (standard input) cannot be given together with other paths"},
      {{"protect", "--script-url", "/a\nb.js", "x.html"},
       "the script URL may not hold spaces or control characters"},
      {{"protect", "--script-url="}, "the script URL is empty"},
      {{"protect", "--max-page-size", "2G", "x.html"},
       "--max-page-size takes a size up to 1G in bytes, or with K, M or G, not '2G'"},
      {{"protect", "--max-page-size=12Q", "x.html"},
       "--max-page-size takes a size up to 1G in bytes, or with K, M or G, not '12Q'"},
      {{"protect", "--max-page-size=0", "x.html"},
       "--max-page-size takes a size up to 1G in bytes, or with K, M or G, not '0'"},
      {{"protect", "x.html", "--max-page-size"},
       "--max-page-size needs a value: a size such as 512M"},
  };
  for (const Case& c : cases) {
    const Result result = RunWith(c.args);
    EXPECT_EQ(result.status, kExitUsage) << c.problem;
    // The problem must be the first line and the usage text follow directly, so nothing else may
    // be printed before or between them.
    EXPECT_TRUE(result.err.starts_with("brezlin-cli: " + std::string(c.problem) + "\nUsage:"))
        << result.err;
  }
}

}  // namespace
}  // namespace brezlin::cli

namespace brezlin::cli {
namespace {

// Without the escape, the newline in the name would end the line there, and the rest would read as
// a report about a page called fake.html.
TEST_F(ProtectCommand, a_file_name_cannot_forge_a_line_of_the_report) {
  const fs::path folder = root_ / "names";
  fs::create_directory(folder);
  // The address sits in a script, where it is left alone and so listed on standard error. It
  // starts at column 18, after the eight characters of <script> and the nine of "var a = '".
  Write(folder / "a\nfake.html:1:1: b.html", "<script>var a = 'x@example.org';</script>");
  const Result result = RunWith({"protect", "--dry-run", folder.string()});
  EXPECT_EQ(result.status, kExitOk);
  // The newline is printed as the four characters \x0a, and the real place, 1:18, comes after the
  // whole name.
  EXPECT_NE(result.err.find("a\\x0afake.html:1:1: b.html:1:18: x@example.org"), std::string::npos)
      << result.err;
  const std::string listed = WithoutSummary(result.err);
  // One finding has to take exactly one line once the summary is cut off.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << result.err;
}

}  // namespace
}  // namespace brezlin::cli
