// The C interface a server module uses (stream/brezlin_stream.h), fed a page
// in pieces: the bytes it gives, joined, are Protect()'s however the page is
// cut, they start to come before the page ends, and where it cannot protect
// it gives the page on as it came, never cut short or doubled.
#include "stream/brezlin_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protect/protect.h"

namespace brezlin::pages {
namespace {

namespace fs = std::filesystem;

struct Streamed {
  std::string output;
  std::size_t given_before_finish = 0;
  brezlin_passed passed = BREZLIN_PROTECTED;
  std::string reason;
  int links_files = 0;
};

// Feeds `page` in pieces of `piece` bytes; `pass_at` (if not npos) is where
// the caller's limit passes the rest on as it came.
Streamed Stream(std::string_view page, std::size_t piece, brezlin_options options = {},
                std::size_t pass_at = std::string_view::npos) {
  Streamed run;
  brezlin_stream* stream = brezlin_stream_new(&options, nullptr);
  EXPECT_NE(stream, nullptr);
  if (stream == nullptr) return run;
  brezlin_bytes ready{};
  bool passing = false;
  for (std::size_t at = 0; at < page.size(); at += piece) {
    const std::string_view part = page.substr(at, piece);
    if (passing) {
      run.output += part;
      continue;
    }
    if (at >= pass_at) {
      EXPECT_EQ(brezlin_stream_pass(stream, "over the limit", &ready), BREZLIN_OK);
      run.output.append(ready.data, ready.size);
      run.output += part;
      passing = true;
      continue;
    }
    EXPECT_EQ(brezlin_stream_feed(stream, part.data(), part.size(), &ready), BREZLIN_OK);
    run.output.append(ready.data, ready.size);
  }
  run.given_before_finish = run.output.size();
  if (!passing) {
    EXPECT_EQ(brezlin_stream_finish(stream, &ready), BREZLIN_OK);
    run.output.append(ready.data, ready.size);
  }
  run.passed = brezlin_stream_passed(stream);
  if (const char* reason = brezlin_stream_reason(stream)) run.reason = reason;
  run.links_files = brezlin_stream_links_files(stream);
  brezlin_stream_free(stream);
  return run;
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(LiveStream, gives_protects_bytes_however_the_page_is_cut) {
  // Text with no white space before its end tag, the encoding known at once.
  brezlin_options served{};
  served.charset = "utf-8";
  const std::string short_page = "<!doctype html><title>x</title><p>Mail anna@example.org</p>";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{9}, short_page.size()}) {
    EXPECT_EQ(Stream(short_page, piece, served).output, Protect(short_page, {}).output) << piece;
  }
  for (const auto& entry : fs::recursive_directory_iterator(BREZLIN_FIXTURES "/site")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
    const std::string page = Contents(entry.path());
    const ProtectResult whole = Protect(page, {});
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, page.size()}) {
      const Streamed run = Stream(page, std::max<std::size_t>(piece, 1));
      EXPECT_EQ(run.output, whole.refused.empty() ? whole.output : page)
          << entry.path() << " in pieces of " << piece;
    }
  }
}

TEST(LiveStream, streams_a_long_page_and_holds_back_little) {
  std::string page = "<!doctype html><html><head><meta charset=utf-8></head><body>\n";
  for (int i = 0; i < 5000; ++i)
    page += "<p>Line " + std::to_string(i) + ": write to anna@example.org.</p>\n";
  page += "</body></html>\n";
  const Streamed run = Stream(page, 1024);
  EXPECT_EQ(run.output, Protect(page, {}).output);
  EXPECT_EQ(run.passed, BREZLIN_PROTECTED);
  // All but about a segment (64 KiB of the page, its addresses grown by
  // their decoys) went out before the end.
  EXPECT_LT(run.output.size() - run.given_before_finish, 160u * 1024u);
  // A server's flush gives all it can at once: a backend's first kilobytes
  // reach the visitor with it, the charset named by the server.
  brezlin_options served{};
  served.charset = "utf-8";
  brezlin_stream* stream = brezlin_stream_new(&served, nullptr);
  brezlin_bytes ready{};
  ASSERT_EQ(brezlin_stream_feed(stream, page.data(), 2000, &ready), BREZLIN_OK);
  std::size_t given = ready.size;
  ASSERT_EQ(brezlin_stream_flush(stream, &ready), BREZLIN_OK);
  given += ready.size;
  // Our elements and all but the last line's text.
  EXPECT_GT(given, 1900u);
  brezlin_stream_free(stream);
}

// Segments without an address are read once, and the reader of what goes
// out catches up only when one may need it: the elements open across those
// segments (a table, a list, a pre) must read the same to it, before and
// after the first change.
TEST(LiveStream, segments_without_addresses_keep_what_goes_out_read_in_step) {
  const auto plain = [](int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "<li>Line " + std::to_string(i) + " of the list</li>\n";
    return text;
  };
  const std::string page =
      "<!doctype html><html><head><meta charset=utf-8></head><body>\n"
      "<table><tr><td><ul>\n" +
      plain(4000) + "<li>Write to anna@example.org</li></ul><pre>\n" + plain(4000) +
      "bob@example.org</pre></td></tr></table>\n" + plain(100) + "</body></html>\n";
  const std::string whole = Protect(page, {}).output;
  ASSERT_NE(whole, page);
  for (const std::size_t piece : {std::size_t{7}, std::size_t{1024}, page.size()}) {
    const Streamed run = Stream(page, piece);
    EXPECT_EQ(run.output, whole) << piece;
    EXPECT_EQ(run.passed, BREZLIN_PROTECTED) << piece << ": " << run.reason;
  }
}

TEST(LiveStream, what_it_cannot_protect_goes_on_as_it_came) {
  const std::string head = "<!doctype html><html><head><meta charset=utf-8></head><body>\n";
  std::string page = head;
  for (int i = 0; i < 3000; ++i)
    page += "<p>Mail anna@example.org, line " + std::to_string(i) + "</p>\n";
  // A caller's limit: what went out stays, the rest as it came.
  const std::size_t limit = page.size() / 2;
  const Streamed limited = Stream(page, 4096, {}, limit);
  EXPECT_TRUE(limited.output.ends_with(page.substr(page.size() - 1000)));
  EXPECT_NE(limited.output.find("brezlin-decoy"), std::string::npos);
  EXPECT_EQ(limited.passed, BREZLIN_PASSED_PART);
  EXPECT_EQ(limited.reason, "over the limit");
  // Past the window, a place the fast reader is unsure of: the rest as it came.
  std::string long_page = head;
  while (long_page.size() < 2 * 1024 * 1024)
    long_page += "<p>Mail anna@example.org and more text.</p>\n";
  const std::string unsure_part = "<p><b>bold <i>both</b> italic</i> bob@example.org</p>\n";
  long_page += unsure_part + "<p>carol@example.org</p></body></html>\n";
  const Streamed unsure = Stream(long_page, 64 * 1024);
  EXPECT_EQ(unsure.passed, BREZLIN_PASSED_PART);
  EXPECT_NE(unsure.reason.find("longer than 1 MiB"), std::string::npos) << unsure.reason;
  EXPECT_TRUE(unsure.output.ends_with(unsure_part + "<p>carol@example.org</p></body></html>\n"))
      << unsure.output.substr(unsure.output.size() - 300);
  // No HTML at all: as it came, said.
  for (const std::string& bytes : {std::string("a@b.org\0", 8), std::string("<p>a\0b</p>", 10)}) {
    const Streamed binary = Stream(bytes, 3);
    EXPECT_EQ(binary.output, bytes);
    EXPECT_EQ(binary.passed, BREZLIN_PASSED_REFUSED);
  }
}

TEST(LiveStream, takes_what_the_server_says_of_the_page) {
  // The Content-Type's charset outranks the page's own declaration.
  const std::string page =
      "<html><head><meta charset=utf-8></head><body><p>Napisz: "
      "j\xE1n@example.org</p></body></html>";
  brezlin_options served{};
  served.charset = "windows-1250";
  ProtectOptions options;
  options.charset = "windows-1250";
  EXPECT_EQ(Stream(page, 5, served).output, Protect(page, options).output);
  EXPECT_NE(Protect(page, options).output, Protect(page, {}).output);
  // A policy header that blocks inline script: the page links the files.
  brezlin_options strict{};
  strict.content_security_policy = "default-src 'self', img-src *";
  const Streamed run = Stream("<p>anna@example.org</p>", 4, strict);
  EXPECT_TRUE(run.links_files);
  EXPECT_NE(run.output.find("<script src=\"/brezlin.js\"></script>"), std::string::npos);
  // Wrong use is a value, not a crash.
  brezlin_bytes ready{};
  EXPECT_EQ(brezlin_stream_feed(nullptr, "x", 1, &ready), BREZLIN_ERROR);
  brezlin_options bad{};
  bad.script_url = "a b";
  const char* error = nullptr;
  EXPECT_EQ(brezlin_stream_new(&bad, &error), nullptr);
  EXPECT_NE(error, nullptr);
}

}  // namespace
}  // namespace brezlin::pages
