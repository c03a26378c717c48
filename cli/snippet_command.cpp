// brezlin-cli snippet and brezlin-cli script.
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "cli.h"
#include "commands.h"
#include "json.h"
#include "obfuscation.h"
#include "reveal.h"
#include "snippet.h"
#include "utf8.h"

namespace brezlin::cli {
namespace {

// Turns addresses into snippets on standard output, plain or as one JSON object per line, and
// prints the static files that csp pages include. Arguments are parsed into Options first; then
// either the one address given or each line of standard input passes Refusal before WriteOne
// encodes it. A refused line is reported and skipped, so one bad line costs only itself and the
// exit status.
constexpr std::string_view kStyleNames = "classic, strong, csp, reveal or reveal-csp";

struct Options {
  SnippetStyle style = SnippetStyle::kClassic;
  bool json = false;
  std::string_view label;  // the reveal button's, instead of the page language's
  // Unset means the addresses come from standard input.
  std::optional<std::string_view> address;
};

// Why `address` cannot be turned into a snippet, if it cannot.
std::optional<std::string_view> Refusal(std::string_view address) {
  // A blank input line ends here too, so it counts as refused input.
  if (address.empty()) return "empty address";
  if (!IsValidUtf8(address)) return "not valid UTF-8";
  return std::nullopt;
}

void WriteOne(std::string_view address, const Options& options, Sink& sink) {
  if (!options.json) {
    WriteSnippet(address, options.style, options.label, sink);
    sink.Append('\n');
    return;
  }
  sink.Append("{\"address\": ");
  AppendJsonString(address, sink);
  sink.Append(", \"snippet\": \"");
  // The snippet is escaped while it is being written. Its quotes are written by hand around it, so
  // Finish has to come before the closing one.
  JsonStringSink escaped(sink);
  WriteSnippet(address, options.style, options.label, escaped);
  escaped.Finish();
  sink.Append("\"}\n");
}

// Lines of standard input without their LF or CR LF, read in place from
// mapped input, else copied out of the stream. A UTF-8 byte order mark that
// an editor put at the start of the input is no part of the first address.
class LineReader {
 public:
  explicit LineReader(const Streams& streams) : in_(streams.in), mapped_(streams.mapped_in) {}

  // When reading from the stream, the view points into line_ and holds only until the next call. A
  // final newline adds no empty line: "a\n" gives "a" and then nullopt.
  std::optional<std::string_view> Next() {
    std::string_view line;
    if (mapped_) {
      if (mapped_->empty()) return std::nullopt;
      const std::size_t end = mapped_->find('\n');
      line = mapped_->substr(0, end);
      // Without a last newline, end is npos and end + 1 would wrap to 0, removing nothing and
      // returning the same line forever. For "a\nb", the first call drops 2 bytes and the second
      // drops the remaining 1.
      mapped_->remove_prefix(end == std::string_view::npos ? mapped_->size() : end + 1);
    } else {
      if (!std::getline(in_, line_)) return std::nullopt;
      line = line_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first_) {
      // Cleared whether or not a mark is found, so the same bytes on later lines stay in the
      // address.
      first_ = false;
      if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    }
    return line;
  }

  // Tests bad() and not fail(), because getline also sets failbit at an ordinary end of input.
  [[nodiscard]] bool Failed() const { return !mapped_ && in_.bad(); }

 private:
  std::istream& in_;
  std::optional<std::string_view> mapped_;
  std::string line_;
  bool first_ = true;
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
};

// On nullopt the usage error has already been reported. A repeated option overrides the earlier
// one, but a second address is an error.
std::optional<Options> ParseArguments(std::span<const std::string_view> args, Streams& streams) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg == "--json") {
      options.json = true;
    } else if (!options_ended && IsOption(arg, "--style")) {
      const auto name = OptionValue(args, i, "--style");
      if (!name) {
        UsageError(streams, "--style needs a value: " + std::string(kStyleNames));
        return std::nullopt;
      }
      const auto style = SnippetStyleNamed(*name);
      if (!style) {
        UsageError(streams,
                   "unknown style '" + std::string(*name) + "': use " + std::string(kStyleNames));
        return std::nullopt;
      }
      options.style = *style;
    } else if (!options_ended && IsOption(arg, "--label")) {
      const auto label = OptionValue(args, i, "--label");
      // An empty label is refused because in Options it stands for no label given.
      if (!label || label->empty() || !IsValidUtf8(*label)) {
        UsageError(streams, "--label needs a text in UTF-8");
        return std::nullopt;
      }
      options.label = *label;
    } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      UsageError(streams, "unknown option '" + std::string(arg) + "'");
      return std::nullopt;
    } else if (options.address) {
      UsageError(streams, "only one ADDRESS may be given; for more, use standard input");
      return std::nullopt;
    } else {
      // A lone "-" also lands here, as does anything after "--", even a second "--".
      options.address = arg;
    }
  }
  return options;
}

}  // namespace

int RunSnippet(std::span<const std::string_view> args, Streams& streams) {
  const auto options = ParseArguments(args, streams);
  if (!options) return kExitUsage;

  OstreamSink output(streams.out);
  bool refused = false;
  // An empty ADDRESS argument still counts as given: it is refused, and standard input is not
  // read.
  if (options->address) {
    if (const auto why = Refusal(*options->address)) {
      streams.err << kProgram << ": " << *why << "\n";
      refused = true;
    } else {
      WriteOne(*options->address, *options, output.sink());
    }
  } else {
    LineReader lines(streams);
    std::size_t number = 1;
    // The number also advances past refused lines, so it matches the line in the input.
    for (std::optional<std::string_view> line; (line = lines.Next()); ++number) {
      if (const auto why = Refusal(*line)) {
        // What came before this line goes out first, so stdout and stderr stay in order.
        output.Flush();
        streams.err << kProgram << ": line " << number << ": " << *why << ", skipped\n";
        refused = true;
      } else {
        WriteOne(*line, *options, output.sink());
      }
    }
    if (lines.Failed()) {
      streams.err << kProgram << ": cannot read standard input\n";
      refused = true;
    }
  }
  output.Flush();
  const int written = FinishOutput(streams);
  // Refused input outranks the result of finishing the output, which is still finished first.
  return refused ? kExitRefusedInput : written;
}

namespace {

// Writes one of the static files csp pages include: `contents`, or
// `reveal_contents` with --style reveal (reveal-csp snippets need those).
int WriteStaticFile(std::string_view command, std::string_view contents,
                    std::string_view reveal_contents, std::span<const std::string_view> args,
                    Streams& streams) {
  std::size_t i = 0;
  if (args.size() == 1 || args.size() == 2) {
    if (IsOption(args[0], "--style")) {
      const auto name = OptionValue(args, i, "--style");
      // Holds only if the option and its value use up all the arguments: "--style reveal" leaves i
      // at 1 of 2. Emptying args then marks them as accepted for the check below.
      if (name == "reveal" && i + 1 == args.size()) {
        contents = reveal_contents;
        args = {};
      }
    }
  }
  if (!args.empty()) {
    return UsageError(streams, std::string(command) + " takes no arguments but --style reveal");
  }
  streams.out << contents;
  return FinishOutput(streams);
}

}  // namespace

int RunScript(std::span<const std::string_view> args, Streams& streams) {
  return WriteStaticFile("script", PageScript(), RevealScript(), args, streams);
}

int RunStylesheet(std::span<const std::string_view> args, Streams& streams) {
  return WriteStaticFile("stylesheet", PageStylesheet(), RevealStylesheet(), args, streams);
}

}  // namespace brezlin::cli
