/*
 * Drives the command line inside the test process: arguments and an input string go into cli::Run,
 * and the exit status and both output streams are compared, mostly byte for byte. RunWith serves
 * the usual case, while tests that need a broken stream, an endless one or input given as a mapped
 * view call cli::Run themselves. Expected snippets mostly come from the generator, so these tests
 * check what the commands add around them. The later tests run check on fixture folders and on
 * temporary trees that they build and remove. Some tests set environment variables, which belong
 * to the whole process and must be put back.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "obfuscation.h"
#include "reveal.h"
#include "snippet.h"

namespace brezlin::cli {
namespace {

// What one run left behind. The two streams are kept apart because results and messages must not
// mix.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// The views in args point into owned_args, which is taken by value and so lives until the run is
// over. Without an input string, standard input is empty and at its end at once.
Result RunWith(std::vector<std::string> owned_args, const std::string& input = "") {
  const std::vector<std::string_view> args(owned_args.begin(), owned_args.end());
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(args, in, out, err);
  return {status, out.str(), err.str()};
}

// What the snippet command should print for one address in the default style.
std::string Line(std::string_view address) { return GenerateSnippet(address) + "\n"; }

TEST(Cli, snippet_for_an_argument_is_the_generators_bytes_and_a_newline) {
  const Result result = RunWith({"snippet", "jan@example.com"});
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(result.out, Line("jan@example.com"));
  EXPECT_EQ(result.err, "");
}

// For snippet a lone "-" is an address like any other, whereas check and protect read it as
// standard input.
TEST(Cli, double_dash_lets_an_address_start_with_a_dash) {
  EXPECT_EQ(RunWith({"snippet", "--", "-x@y.z"}).out, Line("-x@y.z"));
  EXPECT_EQ(RunWith({"snippet", "-"}).out, Line("-"));
}

// The first line ends in CR LF, the second in LF and the last in nothing, and none of these
// endings may reach the address.
TEST(Cli, standard_input_gives_one_snippet_per_line_with_or_without_cr) {
  const Result result = RunWith({"snippet"}, "a@b.c\r\nd@e.f\ng@h.i");
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(result.out, Line("a@b.c") + Line("d@e.f") + Line("g@h.i"));
}

// Only the mark at the very start of the input goes. The same three bytes at the start of the
// second line are kept as part of that address.
TEST(Cli, a_byte_order_mark_at_the_start_of_standard_input_is_dropped_as_cr_is) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string input = bom + "a@b.c\r\n" + bom + "d@e.f\n";
  const std::string expected = Line("a@b.c") + Line(bom + "d@e.f");
  EXPECT_EQ(RunWith({"snippet"}, input).out, expected);
  // The stream stays empty here, so output can only come from the view passed as the last
  // argument.
  std::istringstream unused;
  std::ostringstream mapped;
  std::ostringstream err;
  const std::vector<std::string_view> args = {"snippet"};
  EXPECT_EQ(cli::Run(args, unused, mapped, err, std::string_view(input)), 0);
  EXPECT_EQ(mapped.str(), expected);
}

// The streamed run is the reference, so both ways of reading must agree on output, messages and
// status. The inputs cover a last line without a line feed, refused lines between good ones, an
// input that is one empty line, and a CR as the very last byte.
TEST(Cli, mapped_standard_input_reads_like_the_stream) {
  // The loop variable is a string made from each literal. It owns the bytes that the mapped view
  // points to, so the view holds for the whole round.
  for (const std::string input :
       {"a@b.c\r\nd@e.f\ng@h.i", "a@b.c\n\nbad\xC3(@x\r\n \nd@e.f\n", "\n", "x@y.z\r"}) {
    std::istringstream unused;
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string_view> args = {"snippet", "--style", "strong"};
    const int status = cli::Run(args, unused, out, err, std::string_view(input));
    const Result streamed = RunWith({"snippet", "--style", "strong"}, input);
    EXPECT_EQ(status, streamed.status) << input;
    EXPECT_EQ(out.str(), streamed.out) << input;
    EXPECT_EQ(err.str(), streamed.err) << input;
  }
}

TEST(Cli, bad_lines_are_refused_by_number_and_the_good_ones_kept) {
  const Result result = RunWith({"snippet"}, "a@b.c\n\nbad\xC3(@x\r\n \nd@e.f\n");
  EXPECT_EQ(result.status, kExitRefusedInput);
  EXPECT_EQ(result.out, Line("a@b.c") + Line(" ") + Line("d@e.f"));
  EXPECT_EQ(result.err,
            "brezlin-cli: line 2: empty address, skipped\n"
            "brezlin-cli: line 3: not valid UTF-8, skipped\n");
}

// An argument has no line number, so the message gives only the reason, without ", skipped".
TEST(Cli, refused_argument_says_why) {
  const Result empty = RunWith({"snippet", ""});
  EXPECT_EQ(empty.status, kExitRefusedInput);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "brezlin-cli: empty address\n");
  EXPECT_EQ(RunWith({"snippet", "\xFF"}).err, "brezlin-cli: not valid UTF-8\n");
}

TEST(Cli, json_lines_escape_the_snippet_and_address) {
  const Result result = RunWith({"snippet", "--json"}, "o'b\"\\@x.pl\nza\xC5\xBC\n");
  EXPECT_EQ(result.status, kExitOk);
  // Two layers of escaping meet here. The snippet first writes the address for HTML, with the
  // quote as &#34; and the backslash as &#92;, and JSON then escapes the snippet's own quotes and
  // line ends. In the second line the bytes C5 BC are one character, U+017C, so the link text
  // holds the single reference &#380;. That address has no @ and is accepted all the same.
  EXPECT_EQ(result.out,
            "{\"address\": \"o'b\\\"\\\\@x.pl\", \"snippet\": "
            "\"<p><script language=\\\"JavaScript\\\"><!--\\r\\n"
            "var malpa='@';\\r\\nvar kropa='.';\\r\\nvar m1='mai';\\r\\nvar m2='lto:';\\r\\n"
            "document.write('<a href=\\\"'+m1+m2+'o&#39;b&#34;&#92;'+malpa+'x'+kropa+'pl\\\">"
            "&#111;&#39;&#98;&#34;&#92;&#64;&#120;&#46;&#112;&#108;</a>');\\r\\n"
            "// --></script></p>\"}\n"
            "{\"address\": \"za\xC5\xBC\", \"snippet\": "
            "\"<p><script language=\\\"JavaScript\\\"><!--\\r\\n"
            "var malpa='@';\\r\\nvar kropa='.';\\r\\nvar m1='mai';\\r\\nvar m2='lto:';\\r\\n"
            "document.write('<a href=\\\"'+m1+m2+'za\xC5\xBC\\\">&#122;&#97;&#380;</a>');\\r\\n"
            "// --></script></p>\"}\n");
  // Controls in an address come out as \u escapes, never raw.
  EXPECT_NE(RunWith({"snippet", "--json", "a\x01"}).out.find("\"a\\u0001\""), std::string::npos);
}

// Each style goes through four forms: a separate value, a value after the equals sign, standard
// input and JSON. All must lead to the same generator call.
TEST(Cli, style_picks_the_snippet_in_every_input_form) {
  for (const char* name : {"classic", "strong", "csp", "reveal", "reveal-csp"}) {
    // The dereference needs a name that SnippetStyleNamed knows, so a name added to the list must
    // be known there too.
    const SnippetStyle style = *SnippetStyleNamed(name);
    const std::string expected = GenerateSnippet("a@b.c", style) + "\n";
    EXPECT_EQ(RunWith({"snippet", "--style", name, "a@b.c"}).out, expected) << name;
    EXPECT_EQ(RunWith({"snippet", "--style=" + std::string(name), "a@b.c"}).out, expected) << name;
    EXPECT_EQ(RunWith({"snippet", "--style", name}, "a@b.c\r\na@b.c\n").out, expected + expected)
        << name;
    // Only the start is compared, because the escaping of the snippet has tests of its own.
    const std::string json = RunWith({"snippet", "--json", "--style", name}, "a@b.c\n").out;
    EXPECT_TRUE(json.starts_with("{\"address\": \"a@b.c\", \"snippet\": \"")) << json;
  }
  // Without --style: the classic snippet, as always.
  EXPECT_EQ(RunWith({"snippet", "a@b.c"}).out, GenerateSnippet("a@b.c") + "\n");
}

TEST(Cli, json_escapes_a_strong_snippet_so_it_reads_back_whole) {
  const std::string snippet = GenerateSnippet("o\"b@x.pl", SnippetStyle::kStrong);
  // This escapes nothing but quotes and backslashes, so the comparison also relies on this strong
  // snippet having no line breaks or other controls.
  std::string escaped;
  for (const char c : snippet) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  EXPECT_EQ(RunWith({"snippet", "--json", "--style", "strong", "o\"b@x.pl"}).out,
            "{\"address\": \"o\\\"b@x.pl\", \"snippet\": \"" + escaped + "\"}\n");
}

TEST(Cli, script_writes_the_page_script_and_takes_no_arguments) {
  const Result result = RunWith({"script"});
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(result.out, PageScript());
  EXPECT_EQ(RunWith({"script", "x"}).status, kExitUsage);
}

// Also gathers the ways in which style and label are refused: a style for which script writes
// nothing, an argument too many, an option without its value, and a label that is empty or not
// valid UTF-8.
TEST(Cli, style_reveal_picks_the_reveal_script_and_stylesheet_and_label_sets_the_button) {
  EXPECT_EQ(RunWith({"script", "--style", "reveal"}).out, RevealScript());
  EXPECT_EQ(RunWith({"script", "--style=reveal"}).out, RevealScript());
  EXPECT_EQ(RunWith({"stylesheet", "--style", "reveal"}).out, RevealStylesheet());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"script", "--style", "csp"},
                                             {"script", "--style", "reveal", "x"},
                                             {"stylesheet", "--style"},
                                             {"snippet", "--label", "", "a@b.c"},
                                             {"snippet", "--label", "\xC3", "a@b.c"},
                                             {"snippet", "--label"}}) {
    // The last argument names the row in a failure. It is the option itself where the value is
    // left out.
    EXPECT_EQ(RunWith(args).status, kExitUsage) << args.back();
  }
  // The expected text is written straight through WriteSnippet with the same label, so the command
  // may add only the newline.
  StringSink labelled(512);
  WriteSnippet("a@b.c", SnippetStyle::kRevealCsp, "Mail us", labelled);
  EXPECT_EQ(RunWith({"snippet", "--style", "reveal-csp", "--label", "Mail us", "a@b.c"}).out,
            std::move(labelled).Take() + "\n");
}

// Expected output is given as a prefix, because the usage text is long. An empty prefix matches
// everything and so checks nothing by itself.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string_view out_starts_with;
  std::string_view err_starts_with;
};

// In each row exactly one of the two prefixes is filled. The row with 99999999999 has a number
// that does not fit in 32 bits, and the message must still quote it as it was typed.
TEST(Cli, usage_help_and_version) {
  // clang-format off
  const UsageCase cases[] = {
      {"no_arguments", {}, kExitUsage, "", "Usage: brezlin-cli snippet"},
      {"help", {"--help"}, kExitOk, "Usage: brezlin-cli snippet", ""},
      {"version", {"--version"}, kExitOk, "brezlin-cli 1.0.0.0\n", ""},
      {"unknown_command", {"hide"}, kExitUsage, "", "brezlin-cli: unknown command 'hide'\nUsage:"},
      {"unknown_option", {"snippet", "--xml"}, kExitUsage, "",
       "brezlin-cli: unknown option '--xml'\nUsage:"},
      {"two_addresses", {"snippet", "a@b", "c@d"}, kExitUsage, "",
       "brezlin-cli: only one ADDRESS may be given"},
      {"unknown_style", {"snippet", "--style", "bold", "a@b"}, kExitUsage, "",
       "brezlin-cli: unknown style 'bold': use classic, strong, csp, reveal or reveal-csp\nUsage:"},
      {"style_without_value", {"snippet", "--style"}, kExitUsage, "",
       "brezlin-cli: --style needs a value"},
      {"check_without_path", {"check", "--json"}, kExitUsage, "",
       "brezlin-cli: check needs a PATH, or - for standard input\nUsage:"},
      {"check_jobs_zero", {"check", "--jobs", "0", "."}, kExitUsage, "",
       "brezlin-cli: --jobs takes a number of threads from 1 to 1024, not '0'\nUsage:"},
      {"check_jobs_too_many", {"check", "--jobs=99999999999", "."}, kExitUsage, "",
       "brezlin-cli: --jobs takes a number of threads from 1 to 1024, not '99999999999'\n"},
      {"protect_jobs_without_value", {"protect", ".", "--jobs"}, kExitUsage, "",
       "brezlin-cli: --jobs needs a value: a number of threads\nUsage:"},
      {"check_stdin_and_paths", {"check", "-", "."}, kExitUsage, "",
       "brezlin-cli: - (standard input) cannot be given together with other paths\nUsage:"},
      {"check_unknown_option", {"check", "--fix", "."}, kExitUsage, "",
       "brezlin-cli: unknown option '--fix'\nUsage:"},
  };
  // clang-format on
  for (const UsageCase& c : cases) {
    const Result result = RunWith(c.args);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_TRUE(result.out.starts_with(c.out_starts_with)) << c.name << ": " << result.out;
    EXPECT_TRUE(result.err.starts_with(c.err_starts_with)) << c.name << ": " << result.err;
    // Text expected on one stream requires the other to be empty. This is what makes the empty
    // prefixes count: help asked for leaves nothing on the error stream, and a wrong call leaves
    // nothing on the output.
    if (!c.out_starts_with.empty()) {
      EXPECT_EQ(result.err, "") << c.name;
    }
    if (!c.err_starts_with.empty()) {
      EXPECT_EQ(result.out, "") << c.name;
    }
  }
}

TEST(Cli, failed_output_is_reported_not_taken_for_success_by_every_command) {
  // A named string, because the argument lists below hold views into it until the test ends.
  const std::string page = BREZLIN_FIXTURES "/site/text.html";
  // check's report is incomplete: not "found", but "could not".
  const std::vector<std::pair<std::vector<std::string_view>, int>> commands = {
      {{"--help"}, kExitRefusedInput},
      {{"--version"}, kExitRefusedInput},
      {{"script"}, kExitRefusedInput},
      {{"snippet", "a@b.c"}, kExitRefusedInput},
      {{"snippet"}, kExitRefusedInput},
      {{"protect", "-"}, kExitRefusedInput},
      {{"protect", "--dry-run", page}, kExitRefusedInput},
      {{"check", page}, kExitUnreadable},
      {{"check", "-"}, kExitUnreadable},
  };
  for (const auto& [args, status] : commands) {
    // One input serves all commands: the first line is an address for snippet, and the second
    // gives the page commands an address with a two-letter top level.
    std::istringstream in("a@b.c\n<p>a@b.co</p>");
    std::ostringstream out;
    // With this bit set each write fails quietly, without an exception, so a command notices only
    // if it looks at the stream's state.
    out.setstate(std::ios::badbit);  // as a full disk leaves it
    std::ostringstream err;
    EXPECT_EQ(cli::Run(args, in, out, err), status) << args.front();
    // Searches for the message instead of comparing the whole text, since a command may write
    // other lines to the error stream as well.
    EXPECT_TRUE(err.str().find("brezlin-cli: cannot write the output\n") != std::string::npos)
        << args.front() << ": " << err.str();
  }
}

// Standard input read a segment at a time (and with TMPDIR unusable, whole
// into memory) gives what the page gives as a file.
TEST(Cli, check_of_standard_input_in_segments_is_check_of_the_file) {
  // These settings stay with the process until the end of the test, where both are removed so that
  // later tests read pages in the default way.
  ASSERT_EQ(setenv("BREZLIN_PAGE_READER", "auto", 1), 0);
  ASSERT_EQ(setenv("BREZLIN_STREAM_SEGMENT", "16", 1), 0);
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may not survive the setenv calls below. An
  // unset TMPDIR is kept as an empty string.
  const std::string saved_tmpdir = tmpdir != nullptr ? tmpdir : "";
  for (const char* name : {"check/kinds.html", "site/text.html", "site/crlf-bom.html",
                           "site/opt-outs.html", "site/left-alone.html"}) {
    const std::string path = std::string(BREZLIN_FIXTURES) + "/" + name;
    // Binary mode and a plain byte copy keep CR and the byte order mark, which the reported
    // columns may depend on. The extra parentheses around the first iterator stop the line from
    // being read as a function declaration.
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    for (const bool json : {false, true}) {
      std::vector<std::string> args = {"check"};
      if (json) args.push_back("--json");
      // The path must come last, because args.back() is replaced by "-" for the run on standard
      // input.
      args.push_back(path);
      Result as_file = RunWith(args);
      args.back() = "-";
      // The only difference allowed is the name, so each "PATH:3:25:" in the file's report becomes
      // "-:3:25:" before the comparison. The search goes on behind the dash just written.
      for (std::size_t at = as_file.out.find(path); at != std::string::npos;
           at = as_file.out.find(path, at + 1)) {
        as_file.out.replace(at, path.size(), "-");
      }
      // The first round leaves TMPDIR as it was found, and the second points it to a folder that
      // does not exist, so that no temporary file can be made there.
      for (const char* temporary : {"", "/nonexistent"}) {
        if (*temporary != '\0') setenv("TMPDIR", temporary, 1);
        const Result streamed = RunWith(args, bytes);
        EXPECT_EQ(streamed.status, as_file.status) << name;
        EXPECT_EQ(streamed.out, as_file.out) << name << (json ? " --json " : " ") << temporary;
        EXPECT_EQ(streamed.err, "") << name;
        // Runs after every round, so the next file or format starts from the original setting
        // again. An empty saved value means that the variable is removed, not set to nothing.
        if (saved_tmpdir.empty()) {
          unsetenv("TMPDIR");
        } else {
          setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        }
      }
    }
  }
  unsetenv("BREZLIN_STREAM_SEGMENT");
  unsetenv("BREZLIN_PAGE_READER");
}

// protect - on a page read a segment at a time writes and lists what the
// whole-page path does.
TEST(Cli, protect_of_standard_input_in_segments_is_protect_of_the_whole_page) {
  for (const char* name : {"site/text.html", "site/crlf-bom.html", "site/opt-outs.html",
                           "site/left-alone.html", "site/links.html", "site/after-head.html"}) {
    const std::string path = std::string(BREZLIN_FIXTURES) + "/" + name;
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    // The second element labels a failure: "-" for the plain run, "--dry-run" or "--style" for the
    // others.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"protect", "-"},
                                                 {"protect", "--dry-run", "-"},
                                                 {"protect", "--style", "csp", "-"}}) {
      // The first run is the reference and must not see the segment setting, which is why both
      // variables are removed at the end of each round.
      ASSERT_EQ(setenv("BREZLIN_PAGE_READER", "tree", 1), 0);
      const Result whole = RunWith(args, bytes);
      ASSERT_EQ(setenv("BREZLIN_PAGE_READER", "auto", 1), 0);
      ASSERT_EQ(setenv("BREZLIN_STREAM_SEGMENT", "16", 1), 0);
      const Result streamed = RunWith(args, bytes);
      unsetenv("BREZLIN_STREAM_SEGMENT");
      unsetenv("BREZLIN_PAGE_READER");
      EXPECT_EQ(streamed.status, whole.status) << name << " " << args[1];
      // Compared inside EXPECT_TRUE, so a failure prints the names and not two whole pages.
      EXPECT_TRUE(streamed.out == whole.out) << name << " " << args[1];
      EXPECT_EQ(streamed.err, whole.err) << name << " " << args[1];
    }
  }
}

// Fails as standard input does when reading it fails (a closed descriptor,
// a folder): libstdc++'s file buffer throws.
class FailingInput : public std::streambuf {
 protected:
  // The read functions of std::istream catch this exception and set badbit, while code that reads
  // the buffer directly gets the exception itself. A command must end with the same message either
  // way.
  int_type underflow() override { throw std::ios_base::failure("read error"); }
};

TEST(Cli, failed_input_is_reported_not_aborted) {
  const std::vector<std::pair<std::vector<std::string_view>, int>> commands = {
      {{"protect", "-"}, kExitRefusedInput},
      {{"snippet"}, kExitRefusedInput},
      {{"snippet", "--json"}, kExitRefusedInput},
      {{"check", "-"}, kExitUnreadable}};
  for (const auto& [args, status] : commands) {
    // A fresh buffer for each command, declared before the stream that points to it so that it is
    // destroyed after it.
    FailingInput failing;
    std::istream in(&failing);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(cli::Run(args, in, out, err), status) << args.front();
    // The whole error text is compared, so check may not add its summary after a failed read.
    EXPECT_EQ(err.str(), "brezlin-cli: cannot read standard input\n") << args.front();
  }
}

// Input that never ends, as /dev/zero or `yes` give it.
class EndlessInput : public std::streambuf {
 protected:
  // Refills the buffer, sets the read position back to its start and returns the first character.
  // It never returns end of file, so the reader has to stop on its own count.
  int_type underflow() override {
    std::fill(std::begin(buffer_), std::end(buffer_), 'y');
    setg(buffer_, buffer_, buffer_ + sizeof buffer_);
    return 'y';
  }

 private:
  char buffer_[4096];
};

// Both spellings of the option are used, with a space and with an equals sign. The value 1M means
// 1024 times 1024 bytes, the size that protect has passed on when it stops. If the limit were not
// applied while reading, this test would not end.
TEST(Cli, endless_standard_input_stops_at_the_page_size_limit_with_a_message) {
  const std::vector<std::pair<std::vector<std::string_view>, int>> commands = {
      {{"protect", "--max-page-size", "1M", "-"}, kExitRefusedInput},
      {{"check", "--max-page-size=1M", "-"}, kExitUnreadable}};
  for (const auto& [args, status] : commands) {
    EndlessInput endless;
    std::istream in(&endless);
    std::ostringstream out;
    std::ostringstream err;
    // The limit is a failure for both commands, each with its own status: protect refuses the
    // input, and check reports that it could not read it.
    EXPECT_EQ(cli::Run(args, in, out, err), status) << args.front();
    // protect streams: what it read went on, as it came past the limit.
    EXPECT_EQ(out.str().size(), args.front() == "protect" ? 1024u * 1024u : 0u) << args.front();
    EXPECT_EQ(err.str(),
              "brezlin-cli: standard input: larger than 1 MiB, more than a page may hold "
              "(--max-page-size raises the limit); stopped reading there\n")
        << args.front();
  }
}

// The fixtures for check. The slash at the end lets a test append a name directly.
const std::string kFixtures = BREZLIN_FIXTURES "/check/";

// The order is that of the whole paths, so js/app.js comes between index.html and notes.md. The
// summary counts files and addresses separately: index.html holds two findings, which makes 5
// addresses in 4 files, and the fifth file was read without a finding.
TEST(Check, reports_a_folder_of_several_file_kinds_in_path_order) {
  const std::string site = kFixtures + "site";
  const Result result = RunWith({"check", site});
  EXPECT_EQ(result.status, kExitFound);
  // image.png is no file a site serves as text, so its address is not read.
  EXPECT_EQ(result.out,
            site + "/data.json:1:14: carol@example.com (found by: percent)\n" + site +
                "/index.html:3:25: anna@example.org"
                " (found by: raw, references, percent, script-escapes)\n" +
                site + "/index.html:3:43: anna@example.org (found by: references, tag-stripped)\n" +
                site + "/js/app.js:1:13: bob@example.net (found by: script-escapes)\n" + site +
                "/notes.md:3:10: dave@example.com"
                " (found by: raw, references, percent, script-escapes)\n");
  EXPECT_EQ(result.err, "brezlin-cli: check: 5 files read, 4 with addresses (5 addresses)\n");
  // Output comes in path order whatever the number of threads.
  for (const char* jobs : {"1", "3"}) {
    // The single-threaded run is included so that the order cannot depend on which thread finishes
    // first.
    const Result threads = RunWith({"check", "--jobs", jobs, site});
    EXPECT_EQ(threads.out, result.out) << jobs;
    EXPECT_EQ(threads.err, result.err) << jobs;
  }
}

// The same two findings as for index.html in the folder report, with the readings as an array and
// each object on a line of its own. The quoted path is the one given on the command line.
TEST(Check, json_gives_one_object_per_finding) {
  const std::string page = kFixtures + "site/index.html";
  const Result result = RunWith({"check", "--json", page});
  EXPECT_EQ(result.status, kExitFound);
  EXPECT_EQ(result.out, "{\"path\": \"" + page +
                            "\", \"line\": 3, \"column\": 25, \"address\": \"anna@example.org\", "
                            "\"found_by\": [\"raw\", \"references\", \"percent\", "
                            "\"script-escapes\"]}\n"
                            "{\"path\": \"" +
                            page +
                            "\", \"line\": 3, \"column\": 43, \"address\": \"anna@example.org\", "
                            "\"found_by\": [\"references\", \"tag-stripped\"]}\n");
}

// The summary goes to the error stream, so an empty standard output means that there were no
// findings. The wording also checks the singular for one file and the plural for none.
TEST(Check, a_clean_file_gives_nothing_and_status_0) {
  const Result result = RunWith({"check", kFixtures + "clean.html"});
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "brezlin-cli: check: 1 file read, 0 with addresses (0 addresses)\n");
}

// The unreadable path comes first, so the file after it shows that the run went on. It is not
// among the files read but has a count of its own at the end of the summary.
TEST(Check, a_missing_path_is_reported_and_the_rest_checked) {
  const std::string missing = kFixtures + "no such folder";
  const Result result = RunWith({"check", missing, kFixtures + "clean.html"});
  EXPECT_EQ(result.status, kExitUnreadable);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "brezlin-cli: " + missing +
                            ": No such file or directory\n"
                            "brezlin-cli: check: 1 file read, 0 with addresses (0 addresses); 1 "
                            "could not be read\n");
}

TEST(Check, a_page_larger_than_the_limit_is_not_read_and_the_rest_checked) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "brezlin-check-huge";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path huge = folder / "huge.html";
  // The address stands at the very start of the file. That no finding is printed shows that the
  // file is refused whole, not read up to the limit.
  std::ofstream(huge) << "<p>a@example.org</p>";
  // The size is 2 GiB, far above the limit of 256 MiB. The wide type is needed because 2 shifted
  // by 30 does not fit in a 32-bit int.
  fs::resize_file(huge, std::uintmax_t{2} << 30);  // sparse: NUL bytes that take no disk
  const Result result = RunWith({"check", huge.string(), kFixtures + "clean.html"});
  // The folder can go before the comparisons, because the result holds its own strings and only
  // the path is needed after this.
  fs::remove_all(folder);
  EXPECT_EQ(result.status, kExitUnreadable);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "brezlin-cli: " + huge.string() +
                            ": larger than 256 MiB, more than a page may hold (--max-page-size "
                            "raises the limit)\n"
                            "brezlin-cli: check: 1 file read, 0 with addresses (0 addresses); 1 "
                            "could not be read\n");
}

TEST(Check, reads_what_harvesters_read_and_tells_found_from_unread_by_status) {
  std::string pattern = (std::filesystem::temp_directory_path() / "brezlin-check-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  // Each call closes its file before it returns, so the runs below see the complete content.
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
  };
  // Pages read as pages (a, b joined by a tag-strip), the rest as text.
  const char* const kinds[] = {".xhtml", ".shtml", ".rss",  ".atom",        ".vcf",
                               ".ics",   ".csv",   ".json", ".webmanifest", ".txt"};
  for (const char* kind : kinds) write(std::string("f") + kind, "<i>a</i>@example.org b@c.org");
  write("ignored.bin", "d@example.org");
  const Result site = RunWith({"check", folder.string()});
  EXPECT_EQ(site.status, kExitFound);
  for (const char* kind : kinds) {
    const std::string path = (folder / (std::string("f") + kind)).string();
    EXPECT_NE(site.out.find(path + ":1:22: b@c.org"), std::string::npos) << kind;
    // Of these kinds only the two page kinds may report the joined address, so the check below
    // compares two truth values and also fails where a text kind reports it.
    const bool page = std::string_view(kind) == ".xhtml" || std::string_view(kind) == ".shtml";
    EXPECT_EQ(site.out.find(path + ":1:4: a@example.org") != std::string::npos, page) << kind;
  }
  // The .bin file lies in the same folder and holds an address, so its absence shows that files
  // are chosen by their ending.
  EXPECT_EQ(site.out.find("d@example.org"), std::string::npos);
  // Kept to show further down that an unreadable file changes the status and the messages but not
  // one byte of the findings.
  const std::string found = site.out;

  // Standard input is a page named -.
  const Result in = RunWith({"check", "-"}, "<p>x<b>y</b>@example.org</p>");
  EXPECT_EQ(in.status, kExitFound);
  // The column is that of the x, where the joined address begins in the source, and not that of
  // the @ sign.
  EXPECT_EQ(in.out, "-:1:4: xy@example.org (found by: tag-stripped)\n");
  EXPECT_EQ(RunWith({"check", "-"}, "<p>nothing</p>").status, kExitOk);

  // A file that could not be read outweighs an address found.
  const std::filesystem::path unreadable = folder / "g.csv";
  std::filesystem::create_directory(unreadable.string() + ".d");
  // Opening a FIFO for reading waits for a writer, and none ever comes here. The run ends only
  // because the kind of file is checked before any such open.
  ASSERT_EQ(::mkfifo(unreadable.c_str(), 0644), 0);
  const Result both = RunWith({"check", folder.string()});
  EXPECT_EQ(both.status, kExitUnreadable);
  EXPECT_EQ(both.out, found);
  EXPECT_NE(both.err.find(unreadable.string() + ": not a regular file\n"), std::string::npos)
      << both.err;
  std::filesystem::remove_all(folder);
}

// Each layout is checked with and without --strict. The findings and messages must be the same in
// both, and only the status may differ.
TEST(Check, a_link_not_followed_is_said_and_fails_the_run_only_with_strict) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "brezlin-check-links-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path site = root / "site";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // in site, to
    // The exact lines expected on the error stream before the summary, in path order: "_static"
    // comes before "gone.css".
    std::string said;
    // What the summary line gains at its end, which is nothing when there are no links.
    std::string counted;
  };
  const std::string outside = ": symbolic link to outside the folders given, not followed\n";
  const std::string dangling = ": dangling symbolic link, not followed\n";
  const Case cases[] = {
      {"none", {}, "", ""},
      {"outside",
       {{"jquery.js", "../outside/jquery.js"}},
       "brezlin-cli: " + (site / "jquery.js").string() + outside,
       "; 1 symbolic link not followed (1 to outside the folders given)"},
      {"dangling",
       {{"jquery.js", "../outside/gone.js"}},
       "brezlin-cli: " + (site / "jquery.js").string() + dangling,
       "; 1 symbolic link not followed (1 dangling)"},
      {"both, and a folder",
       {{"_static", "../outside"}, {"gone.css", "../none/gone.css"}},
       "brezlin-cli: " + (site / "_static").string() + outside +
           "brezlin-cli: " + (site / "gone.css").string() + dangling,
       "; 2 symbolic links not followed (1 to outside the folders given, 1 dangling)"},
  };
  for (const Case& c : cases) {
    // The site is built anew for each case, or the links of the case before would still be there.
    fs::remove_all(site);
    fs::create_directories(site);
    fs::create_directories(root / "outside");
    std::ofstream(site / "page.html") << "<p>anna@example.org</p>";
    std::ofstream(root / "outside" / "jquery.js") << "var a = 'bob@example.org';";
    // The targets are relative and resolve from the folder that holds the link:
    // "../outside/jquery.js" in site leads to the file written just above. That file has an
    // address of its own, so following the link would show in the output.
    for (const auto& [name, target] : c.links) fs::create_symlink(target, site / name);
    for (const bool strict : {false, true}) {
      const Result result = strict ? RunWith({"check", "--strict", site.string()})
                                   : RunWith({"check", site.string()});
      // Strict alone changes nothing. It needs a link that was not followed, as the case without
      // links shows.
      const bool fails = strict && !c.links.empty();
      EXPECT_EQ(result.status, fails ? kExitUnreadable : kExitFound) << c.name << strict;
      EXPECT_EQ(result.out, (site / "page.html").string() +
                                ":1:4: anna@example.org (found by: raw, references, percent, "
                                "script-escapes, tag-stripped)\n")
          << c.name << strict;
      EXPECT_EQ(result.err, c.said +
                                "brezlin-cli: check: 1 file read, 1 with addresses (1 address)" +
                                c.counted + "\n")
          << c.name << strict;
    }
  }
  fs::remove_all(root);
}

TEST(Check, a_page_read_without_one_view_counts_as_read_and_says_which_view_and_why) {
  namespace fs = std::filesystem;
  // The page has 5000 elements nested in each other and closes none of them.
  std::string deep;
  for (int k = 0; k < 5000; ++k) deep += "<b>";
  std::string wide = "<p";
  // The numbers run from 0 to 1000, which gives 1001 attributes, one more than the message allows.
  // Each name must differ, because HTML parsing drops a repeated attribute.
  for (int k = 0; k < 1001; ++k) wide += " data-a" + std::to_string(k);
  struct Case {
    const char* name;
    std::string page;
    std::string why;
  };
  const Case cases[] = {
      {"deep", deep + "a@example.org", "nested too deep"},
      {"wide", wide + ">a@example.org</p>", "an element has more than 1000 attributes"},
  };
  const fs::path folder = fs::temp_directory_path() / "brezlin-check-in-part";
  for (const Case& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path page = folder / "page.html";
    std::ofstream(page, std::ios::binary) << c.page;
    // Losing one reading is a note and not a failure: the status stays that of a finding, and the
    // summary counts the page both as read and as read in part.
    const std::string note =
        ": read without the tag-stripped reading and without its opt-outs: " + c.why + "\n";
    const Result file = RunWith({"check", page.string()});
    EXPECT_EQ(file.status, kExitFound) << c.name;
    // The address is still found by the raw reading, which needs no element tree.
    EXPECT_NE(file.out.find(": a@example.org (found by: raw"), std::string::npos) << c.name;
    EXPECT_EQ(file.err, "brezlin-cli: " + page.string() + note +
                            "brezlin-cli: check: 1 file read, 1 with addresses (1 address); 1 "
                            "read in part\n")
        << c.name;
    const Result in = RunWith({"check", "-"}, c.page);
    EXPECT_EQ(in.status, kExitFound) << c.name;
    // For standard input the note uses the name "-", and no summary follows it.
    EXPECT_EQ(in.err, "brezlin-cli: -" + note) << c.name;
  }
  fs::remove_all(folder);
}

// The backslash itself is doubled, because otherwise a name with a real line feed and a name with
// the four characters \x0a would print alike. Valid UTF-8 is not enough to pass: C2 9B is a
// control and is escaped byte by byte, while the no-break space C2 A0 goes through. A sequence
// that is cut short, such as E2 82, is escaped too.
TEST(Printable, escapes_controls_and_stray_bytes_so_distinct_names_print_distinctly) {
  struct Case {
    std::string_view text;
    std::string_view printed;
  };
  // clang-format off
  const Case cases[] = {
      {"plain.html", "plain.html"},
      {"a\nb.html", "a\\x0ab.html"},
      {"a\\x0ab.html", "a\\\\x0ab.html"},  // not the line feed above
      {"\x1B]0;title\x07\x7F", "\\x1b]0;title\\x07\\x7f"},
      {"csi\xC2\x9B" "31m nel\xC2\x85", "csi\\xc2\\x9b" "31m nel\\xc2\\x85"},  // C1 controls
      {"bad\xFF \xE2\x82 \xC0\xAF", "bad\\xff \\xe2\\x82 \\xc0\\xaf"},  // not UTF-8
      {"\xC5\x82\xC3\xB3" "d\xC5\xBA\xC2\xA0\xE2\x82\xAC",  // other letters and signs pass
       "\xC5\x82\xC3\xB3" "d\xC5\xBA\xC2\xA0\xE2\x82\xAC"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(Printable(c.text), c.printed) << c.printed;
}

TEST(Check, file_names_cannot_forge_lines_or_break_json) {
  // mkdtemp writes the final name into this string, so the paths below must be built after the
  // call.
  std::string folder = ::testing::TempDir() + "brezlin-check-XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  // The name joins a quote, a line feed and a byte that is not UTF-8, and each is treated
  // differently by the two formats. Printed raw, the line feed would split one finding into two
  // lines.
  const std::string name = folder + "/a\"\n\xFF.txt";
  std::ofstream(name) << "anna@example.org";

  const Result text = RunWith({"check", name});
  EXPECT_EQ(text.out, folder +
                          "/a\"\\x0a\\xff.txt:1:1: anna@example.org"
                          " (found by: raw, references, percent, script-escapes)\n");
  const Result json = RunWith({"check", "--json", name});
  EXPECT_EQ(json.out, "{\"path\": \"" + folder +
                          "/a\\\"\\n\\udcff.txt\", \"line\": 1, \"column\": 1, "
                          "\"address\": \"anna@example.org\", \"found_by\": [\"raw\", "
                          "\"references\", \"percent\", \"script-escapes\"]}\n");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brezlin::cli
