// The commands of brezlin-cli, each in a file of its own; cli.cpp only picks one.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "check/leaks.h"
#include "sink.h"

namespace brezlin::cli {

inline constexpr std::string_view kProgram = "brezlin-cli";

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::optional<std::string_view> mapped_in = std::nullopt;  // see Run() in cli.h
};

// Each takes the arguments after its own name and returns the exit status.
using CommandFunction = int (*)(std::span<const std::string_view> args, Streams& streams);

int RunSnippet(std::span<const std::string_view> args, Streams& streams);
int RunScript(std::span<const std::string_view> args, Streams& streams);
int RunStylesheet(std::span<const std::string_view> args, Streams& streams);
int RunCheck(std::span<const std::string_view> args, Streams& streams);
int RunProtect(std::span<const std::string_view> args, Streams& streams);

// Appends `text` with its control characters (C0, DEL and C1) and the bytes
// that are not UTF-8 escaped as \xNN, and a backslash as \\, so that no
// file name or address can start a line of its own or steer a terminal, and
// distinct names print distinctly:
//   Printable("a\nb\\x0a\xC2\x9B") == "a\\x0ab\\\\x0a\\xc2\\x9b"
void AppendPrintable(std::string_view text, Sink& sink);
[[nodiscard]] std::string Printable(std::string_view text);

// IsOption() and OptionValue()
//
// An option with a value comes as `--name VALUE` or `--name=VALUE`.
// OptionValue() takes it from `args[i]` or the argument after it (moving `i`
// past that one); nullopt when there is none:
//   if (IsOption(args[i], "--style")) style = OptionValue(args, i, "--style");
[[nodiscard]] bool IsOption(std::string_view arg, std::string_view name);
[[nodiscard]] std::optional<std::string_view> OptionValue(std::span<const std::string_view> args,
                                                          std::size_t& i, std::string_view name);

// The files check reads in folders: pages, and the scripts, styles, feeds and
// data a site serves, which harvesters read too, and their precompressed
// copies (page.html.gz, app.js.br; compressed.h).
[[nodiscard]] bool IsSiteFileName(std::string_view file_name);
// How check reads a file of that name: pages (also XHTML and SSI pages) as
// HTML, a precompressed copy as its file.
[[nodiscard]] pages::FileKind SiteFileKind(std::string_view file_name);

// The value of --jobs N (a positive number of threads), or nullopt after a
// usage error was printed.
[[nodiscard]] std::optional<unsigned> JobsValue(std::span<const std::string_view> args,
                                                std::size_t& i, Streams& streams);

// The most a page (a file read, or standard input) may hold, unless
// --max-page-size says otherwise. No real page comes near (the largest
// documentation pages run to a few MB), and reading one whole takes about
// twenty times its size in memory: a page larger than this is refused before
// it is read, and nothing else of a run stops. Never more than
// kLargestMaxPageSize: gumbo fails an assertion, which ends the process, on
// a page of 2 GiB.
inline constexpr std::size_t kDefaultMaxPageSize = std::size_t{256} << 20;
inline constexpr std::size_t kLargestMaxPageSize = std::size_t{1} << 30;

// The value of --max-page-size SIZE (bytes, or with K, M or G for KiB, MiB,
// GiB; at most kLargestMaxPageSize), or nullopt after a usage error was printed.
[[nodiscard]] std::optional<std::size_t> MaxPageSizeValue(std::span<const std::string_view> args,
                                                          std::size_t& i, Streams& streams);

// "larger than 256 MiB, more than a page may hold (--max-page-size raises it)"
[[nodiscard]] std::string TooLarge(std::size_t limit);
// The same for a precompressed copy that decompresses to more than that:
// "decompressed, larger than 256 MiB, more than a page may hold (...)"
[[nodiscard]] std::string DecompressedTooLarge(std::size_t limit);

// What a file whose page the parser refused (LeakReport::refused) was read
// without, and why: the other readings still covered all of it.
//   PartlyRead("nested too deep") == "read without the tag-stripped reading and without its
//   opt-outs: nested too deep"
[[nodiscard]] std::string PartlyRead(std::string_view refused);

// Reads all of standard input into `bytes`; false when it could not be read.
[[nodiscard]] bool ReadStandardInput(Streams& streams, std::string& bytes);

// Flushes standard output; kExitOk, or kExitRefusedInput after saying so on
// standard error when it could not be written (a full disk, a closed pipe).
int FinishOutput(Streams& streams);

// Prints `problem` and the usage on standard error; returns kExitUsage.
int UsageError(Streams& streams, std::string_view problem);

// A sink that streams into `out` through one buffer. Flush() it at the end,
// then check `out`.
class OstreamSink final {
 public:
  explicit OstreamSink(std::ostream& out);
  Sink& sink() { return sink_; }
  void Flush() { sink_.Flush(); }

 private:
  StreamSink sink_;
};

}  // namespace brezlin::cli
