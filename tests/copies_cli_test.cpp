// Precompressed copies of pages (page.html.gz, page.html.br) and pages
// protected earlier in another style, through brezlin-cli as a user runs it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "compressed.h"

namespace brezlin::cli {
namespace {

namespace fs = std::filesystem;

// The exit status with everything written to the two output streams, kept apart so that tests can
// compare findings and messages word for word.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Calls Run inside the test process, with string streams in place of the standard ones, so no
// separate program is started. The views point into the strings of args, which outlive the call.
// The input stream is empty.
Result RunWith(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(views, in, out, err);
  return {status, out.str(), err.str()};
}

// Binary mode keeps every byte as stored, which matters for compressed files. A file that cannot
// be opened gives an empty string, not an error, so a comparison between two missing files would
// pass.
std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so a run that
// follows sees the whole file. The directory must already exist, as a failed write is not
// reported.
void Write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// EXPECT_TRUE is used because the ASSERT macros return without a value and cannot stand in a
// function that returns a string. After a failure the test goes on with empty bytes.
std::string Compressed(std::string_view bytes, Compression compression) {
  const auto compressed = Compress(bytes, compression);
  EXPECT_TRUE(compressed);
  return compressed.value_or("");
}

// What gzip itself reads in a file: the copy must be what any client decodes.
std::string Gunzipped(const fs::path& path) {
  std::string text;
  // The single quotes keep a path with spaces as one argument to the shell. The gzip program must
  // be on the PATH.
  FILE* const pipe = ::popen(("gzip -dc '" + path.string() + "'").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  // pclose gives the exit status of gzip, so a copy that decodes only in part fails here even when
  // the text read so far looks right.
  EXPECT_EQ(::pclose(pipe), 0) << path;
  return text;
}

// Brotli copies go through the project's own Decompress, while gzip copies are read by an outside
// program. An empty error means success, and 1 << 20 (1 MiB) is far more than the pages written
// here need.
std::string Unbrotlied(const fs::path& path) {
  const Decompressed page = Decompress(Contents(path), Compression::kBrotli, 1 << 20);
  EXPECT_EQ(page.error, "") << path;
  return page.bytes;
}

// The tests name positions in this text: the address is on the second line, after 9 characters of
// tags and the 9 of "Write to ", so it is reported as 2:19. Changing the text means changing those
// expected positions.
constexpr std::string_view kPage =
    "<!doctype html><html><head><title>Contact</title></head>\n"
    "<body><p>Write to anna@example.org</p></body></html>\n";
constexpr std::string_view kPlainPage = "<!doctype html><p>Nothing to hide here.</p>\n";

// Gives each test its own new directory as the site to run on, and removes it with all its files
// afterwards.
class Copies : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brezlin-copies-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of pattern,
    // and site_ can be set only after it has succeeded.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    site_ = pattern;
  }
  void TearDown() override { fs::remove_all(site_); }

  fs::path site_;
};

TEST_F(Copies, check_reads_each_copy_a_server_sends_and_names_it) {
  const std::string js = "var to = 'bob@example.net';\n";
  // A gzip file may hold several members one after another, and their texts join. The address is
  // in the second member, and the first one's text ends in a newline, so it is expected at 2:4. A
  // reader that stopped after the first member would miss it.
  std::string two_members = Compressed("<p>nothing</p>\n", Compression::kGzip);
  two_members += Compressed("<p>carol@example.com</p>\n", Compression::kGzip);
  Write(site_ / "a.html.gz", Compressed(kPage, Compression::kGzip));
  Write(site_ / "b.html.br", Compressed(kPage, Compression::kBrotli));
  Write(site_ / "c.js.GZ", Compressed(js, Compression::kGzip));  // read as a script
  Write(site_ / "d.htm.gz", two_members);                        // cat a.gz b.gz
  Write(site_ / "e.png.gz",
        Compressed("anna@example.org", Compression::kGzip));  // not served as text
  // Five files are written but the summary counts four, as the compressed PNG name is passed over
  // even though it holds an address. The findings are expected in order of file name, and the
  // script's line has no "tag-stripped".
  const Result result = RunWith({"check", site_.string()});
  const std::string site = site_.string();
  EXPECT_EQ(result.status, kExitFound);
  EXPECT_EQ(result.out,
            site +
                "/a.html.gz:2:19: anna@example.org (found by: raw, references, percent, "
                "script-escapes, tag-stripped)\n" +
                site +
                "/b.html.br:2:19: anna@example.org (found by: raw, references, percent, "
                "script-escapes, tag-stripped)\n" +
                site +
                "/c.js.GZ:1:11: bob@example.net (found by: raw, references, percent, "
                "script-escapes)\n" +
                site +
                "/d.htm.gz:2:4: carol@example.com (found by: raw, references, percent, "
                "script-escapes, tag-stripped)\n");
  EXPECT_EQ(result.err, "brezlin-cli: check: 4 files read, 4 with addresses (4 addresses)\n");
}

TEST_F(Copies, a_copy_check_cannot_decompress_is_named_and_the_rest_read) {
  const std::string gzip = Compressed(kPage, Compression::kGzip);
  const std::string brotli = Compressed(kPage, Compression::kBrotli);
  std::string flipped = gzip;
  // XOR with 0x55 changes the byte whatever its value, so the copy is sure to be damaged in the
  // middle.
  flipped[flipped.size() / 2] ^= 0x55;
  const struct {
    const char* name;
    std::string bytes;
    // The message expected after the path, or nullptr where the exact zlib error depends on the
    // compressed bytes and only its beginning is compared.
    const char* why;
  } cases[] = {
      {"empty.html.gz", "", "cannot decompress it (gzip: ends early): not read"},
      {"not-gzip.html.gz", std::string(kPage),
       "cannot decompress it (gzip: incorrect header check): not read"},
      {"cut.html.gz", gzip.substr(0, gzip.size() / 2),
       "cannot decompress it (gzip: ends early): not read"},
      {"cut.html.br", brotli.substr(0, brotli.size() / 2),
       "cannot decompress it (brotli: ends early): not read"},
      {"flipped.html.gz", flipped, nullptr},  // whatever zlib names: a message, not a crash
      {"bomb.html.gz", Compressed(std::string(2 << 20, ' '), Compression::kGzip),
       "decompressed, larger than 1 MiB, more than a page may hold (--max-page-size raises the "
       "limit)"},
  };
  for (const auto& c : cases) {
    // Starting from an empty site leaves just the bad copy and the good one, which is why each
    // summary expects 1 file read and 1 that could not be.
    fs::remove_all(site_);
    fs::create_directories(site_);
    Write(site_ / c.name, c.bytes);
    Write(site_ / "ok.html.gz", Compressed(kPlainPage, Compression::kGzip));
    // The limit of 1M applies to the decompressed size: the 2 << 20 spaces (2 MiB) of the last
    // case shrink to a small file but are still refused.
    const Result result = RunWith({"check", "--max-page-size", "1M", site_.string()});
    EXPECT_EQ(result.status, kExitUnreadable) << c.name;
    // The good copy has no address, and the cut copies must not give findings from the part that
    // could be decoded.
    EXPECT_EQ(result.out, "") << c.name;
    const std::string start = "brezlin-cli: " + (site_ / c.name).string() + ": ";
    if (c.why != nullptr) {
      EXPECT_EQ(result.err, start + c.why +
                                "\nbrezlin-cli: check: 1 file read, 0 with addresses (0 "
                                "addresses); 1 could not be read\n")
          << c.name;
    } else {
      EXPECT_TRUE(result.err.starts_with(start + "cannot decompress it (gzip: ")) << result.err;
    }
  }
}

TEST_F(Copies, protect_compresses_again_each_copy_of_a_page_it_changes_and_no_other) {
  Write(site_ / "page.html", kPage);
  Write(site_ / "page.html.gz", Compressed(kPage, Compression::kGzip));
  Write(site_ / "page.html.br", Compressed(kPage, Compression::kBrotli));
  // An unusual mode, so that the check after the run can tell whether the rewritten copy kept the
  // permissions of the old one.
  fs::permissions(site_ / "page.html.gz", fs::perms(0640));
  Write(site_ / "plain.html", kPlainPage);
  // Bytes after the end of the gzip stream would be lost if the copy were compressed again, so
  // they show that it was left alone even if the page text came out the same.
  const std::string plain_copy = Compressed(kPlainPage, Compression::kGzip) + "trailing";
  Write(site_ / "plain.html.gz", plain_copy);
  const auto plain_time = fs::last_write_time(site_ / "plain.html.gz");

  // The dry run comes first, on the untouched site: it must list the page's address and both
  // copies it would renew, and leave the files as they are for the real run.
  const Result dry = RunWith({"protect", "--dry-run", site_.string()});
  EXPECT_EQ(dry.status, kExitOk) << dry.err;
  EXPECT_EQ(dry.out,
            (site_ / "page.html").string() + ":2:19: anna@example.org\n" +
                (site_ / "page.html.br").string() + ": would be compressed again from its page\n" +
                (site_ / "page.html.gz").string() + ": would be compressed again from its page\n");
  EXPECT_EQ(Gunzipped(site_ / "page.html.gz"), kPage);

  const Result result = RunWith({"protect", site_.string()});
  EXPECT_EQ(result.status, kExitOk) << result.err;
  EXPECT_EQ(result.err,
            "brezlin-cli: protect: 1 page changed, 1 unchanged; 2 precompressed copies "
            "compressed again; 0 addresses left alone\n");
  // Both copies are compared with the page as it now stands on disk, so a server sends the same
  // protected text whichever of the three it picks.
  const std::string written = Contents(site_ / "page.html");
  EXPECT_NE(written, kPage);
  EXPECT_EQ(Gunzipped(site_ / "page.html.gz"), written);
  EXPECT_EQ(Unbrotlied(site_ / "page.html.br"), written);
  EXPECT_EQ(fs::status(site_ / "page.html.gz").permissions(), fs::perms(0640));
  // A copy of a page without an address is not touched, not even its time.
  EXPECT_EQ(Contents(site_ / "plain.html.gz"), plain_copy);
  EXPECT_EQ(fs::last_write_time(site_ / "plain.html.gz"), plain_time);

  const Result check = RunWith({"check", site_.string()});
  EXPECT_EQ(check.status, kExitOk) << check.out;
  // A second run finds nothing to do: both pages count as unchanged and the summary no longer
  // mentions copies.
  const Result again = RunWith({"protect", site_.string()});
  EXPECT_EQ(again.status, kExitOk);
  EXPECT_EQ(again.err,
            "brezlin-cli: protect: 0 pages changed, 2 unchanged; 0 addresses left alone\n");
}

TEST_F(Copies, protect_names_a_copy_that_is_not_its_page_and_leaves_it) {
  Write(site_ / "page.html", kPage);
  const std::string stale = Compressed("<p>Old: ben@example.net</p>\n", Compression::kGzip);
  Write(site_ / "page.html.gz", stale);
  Write(site_ / "broken.html", kPage);
  Write(site_ / "broken.html.gz", "not gzip");
  Write(site_ / "alone.html.gz", Compressed(kPage, Compression::kGzip));  // no page beside it
  // Three kinds of copy are left as they are: stale, undecodable and without a page. The two pages
  // are still changed, yet the status is kExitRefusedInput. The 2 addresses left alone are those
  // in the stale and the lone copy, and the 2 problems are the stale and the broken one.
  const Result result = RunWith({"protect", site_.string()});
  const std::string site = site_.string();
  EXPECT_EQ(result.status, kExitRefusedInput);
  EXPECT_EQ(result.err,
            site +
                "/alone.html.gz:2:19: anna@example.org left alone: a precompressed copy whose "
                "page is not beside it (.html.gz)\n"
                "brezlin-cli: " +
                site +
                "/broken.html.gz: cannot decompress it (gzip: incorrect header check): left as "
                "it is\n"
                "brezlin-cli: " +
                site + "/page.html.gz: differs from " + site +
                "/page.html, which a server sends it in place of: left as it is; compress the "
                "page again\n" +
                site +
                "/page.html.gz:1:9: ben@example.net left alone: a precompressed copy that "
                "differs from its page\n"
                "brezlin-cli: protect: 2 pages changed, 0 unchanged; 1 file not rewritten "
                "(.html.gz 1); 2 addresses left alone; 2 files with a problem\n");
  EXPECT_EQ(Contents(site_ / "page.html.gz"), stale);
  EXPECT_EQ(Contents(site_ / "broken.html.gz"), "not gzip");
}

// A page protected in one style and then in another: never counted as done.
TEST_F(Copies, a_page_protected_in_another_style_is_named_and_left_with_the_others_protected) {
  const struct {
    const char* first;
    const char* then;
    const char* present;  // nullptr: the same page either way
  } cases[] = {
      {"strong", "csp", "strong"},
      {"strong", "reveal-csp", "strong"},
      {"strong", "reveal", "strong"},
      {"reveal", "strong", "reveal"},
      {"reveal", "csp", "reveal"},
      {"csp", "strong", "csp"},
      {"csp", "reveal-csp", "csp"},
      {"reveal-csp", "csp", "reveal-csp"},
      {"reveal-csp", "reveal", "reveal-csp"},
      {"strong", "strong", nullptr},
      {"csp", "csp", nullptr},
      {"reveal-csp", "reveal-csp", nullptr},
  };
  // A page whose own policy blocks inline scripts links the files in the
  // strong style too: the same as csp.
  const std::string own_policy =
      "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"script-src 'self'; style-src 'self'\"></head>\n"
      "<body><p>cy@example.org</p></body></html>\n";
  for (const auto& c : cases) {
    const std::string label = std::string(c.first) + " then " + c.then;
    fs::remove_all(site_);
    fs::create_directories(site_ / "sub");
    Write(site_ / "sub" / "page.html", kPage);
    Write(site_ / "policy.html", own_policy);
    ASSERT_EQ(RunWith({"protect", "--style", c.first, site_.string()}).status, kExitOk) << label;
    const std::string protected_page = Contents(site_ / "sub" / "page.html");
    const std::string script = Contents(site_ / "brezlin.js");
    // Written between the two runs, so the first style never touches it. The second run must
    // protect it even when it refuses the older page.
    Write(site_ / "new.html", kPage);  // protected in the new style whatever the others are

    const Result result = RunWith({"protect", "--style", c.then, site_.string()});
    EXPECT_EQ(Contents(site_ / "sub" / "page.html"), protected_page) << label;
    EXPECT_NE(Contents(site_ / "new.html"), kPage) << label;
    if (c.present == nullptr) {
      EXPECT_EQ(result.status, kExitOk) << label << result.err;
      // With the same style twice there is no refusal to look for; the page has already been found
      // unchanged above.
      continue;
    }
    EXPECT_EQ(result.status, kExitRefusedInput) << label;
    const std::string said = "brezlin-cli: " + (site_ / "sub" / "page.html").string() +
                             ": protected in the " + c.present + " style, not " + c.then +
                             ": left as it is";
    EXPECT_NE(result.err.find(said), std::string::npos) << label << "\n" << result.err;
    // The files its pages link stay the ones they were protected with.
    if (std::string_view(c.first).find("csp") != std::string_view::npos &&
        std::string_view(c.then).find("csp") != std::string_view::npos) {
      // Reached only for csp then reveal-csp and the reverse. Replacing the shared script with the
      // new style's would change what the pages left in the old style load.
      EXPECT_EQ(Contents(site_ / "brezlin.js"), script) << label;
      EXPECT_NE(result.err.find((site_ / "brezlin.js").string() +
                                ": not replaced: pages that ask for it are protected in the " +
                                c.present + " style"),
                std::string::npos)
          << label << "\n"
          << result.err;
    }
  }
  // The strong style on a page whose policy made it link the files is what it was.
  fs::remove_all(site_);
  fs::create_directories(site_);
  Write(site_ / "policy.html", own_policy);
  // Only the page with its own policy is here. An ordinary page protected as strong would make the
  // csp run below refuse, as the first case above shows.
  ASSERT_EQ(RunWith({"protect", "--style", "strong", site_.string()}).status, kExitOk);
  for (const char* style : {"strong", "csp"}) {
    const Result again = RunWith({"protect", "--style", style, site_.string()});
    EXPECT_EQ(again.status, kExitOk) << style << again.err;
  }
}

}  // namespace
}  // namespace brezlin::cli
