#include "cli.h"

#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "snippet.h"
#include "utf8.h"

namespace brezlin::cli {
namespace {

constexpr std::string_view kProgram = "brezlin-cli";

constexpr std::string_view kUsage =
    "Usage: brezlin-cli snippet [--json] [--] [ADDRESS]\n"
    "       brezlin-cli --help | --version\n"
    "\n"
    "Writes an HTML snippet whose script shows ADDRESS as a mail link, while the\n"
    "page source never holds the address whole. Without ADDRESS, reads addresses\n"
    "from standard input, one per line, and writes a snippet for each.\n"
    "\n"
    "  --json     write one JSON object per line: {\"address\": ..., \"snippet\": ...}\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Addresses are UTF-8; pages that hold the snippet must be served as UTF-8.\n"
    "Exit status: 0 all written, 1 an address was refused, 2 wrong usage.\n";

struct Options {
  bool json = false;
  std::optional<std::string_view> address;
};

void AppendJsonString(std::string& json, std::string_view text) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  json += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (byte < 0x20) {
          json += "\\u00";
          json += kHexDigits[byte >> 4];
          json += kHexDigits[byte & 0xF];
        } else {
          json += c;
        }
    }
  }
  json += '"';
}

// Why `address` cannot be turned into a snippet, if it cannot.
std::optional<std::string_view> Refusal(std::string_view address) {
  if (address.empty()) return "empty address";
  if (!IsValidUtf8(address)) return "not valid UTF-8";
  return std::nullopt;
}

void WriteSnippet(std::ostream& out, std::string_view address, bool json) {
  const std::string snippet = GenerateSnippet(address);
  if (!json) {
    out << snippet << '\n';
    return;
  }
  std::string line = "{\"address\": ";
  AppendJsonString(line, address);
  line += ", \"snippet\": ";
  AppendJsonString(line, snippet);
  line += "}\n";
  out << line;
}

std::optional<Options> ParseSnippetArguments(std::span<const std::string_view> args,
                                             std::ostream& err) {
  Options options;
  bool options_ended = false;
  for (const std::string_view arg : args) {
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg == "--json") {
      options.json = true;
    } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      err << kProgram << ": unknown option '" << arg << "'\n" << kUsage;
      return std::nullopt;
    } else if (options.address) {
      err << kProgram << ": only one ADDRESS may be given; for more, use standard input\n"
          << kUsage;
      return std::nullopt;
    } else {
      options.address = arg;
    }
  }
  return options;
}

int RunSnippet(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  bool refused = false;
  if (options.address) {
    if (const auto why = Refusal(*options.address)) {
      err << kProgram << ": " << *why << "\n";
      refused = true;
    } else {
      WriteSnippet(out, *options.address, options.json);
    }
  } else {
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (const auto why = Refusal(line)) {
        err << kProgram << ": line " << number << ": " << *why << ", skipped\n";
        refused = true;
      } else {
        WriteSnippet(out, line, options.json);
      }
    }
    if (in.bad()) {
      err << kProgram << ": cannot read standard input\n";
      refused = true;
    }
  }
  if (!out.flush()) {
    err << kProgram << ": cannot write the output\n";
    return kExitRefusedInput;
  }
  return refused ? kExitRefusedInput : kExitOk;
}

}  // namespace

int Run(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string_view command = args.front();
  if (command == "--help" || command == "-h") {
    out << kUsage;
    return kExitOk;
  }
  if (command == "--version") {
    out << kProgram << ' ' << BREZLIN_VERSION << '\n';
    return kExitOk;
  }
  if (command != "snippet") {
    err << kProgram << ": unknown command '" << command << "'\n" << kUsage;
    return kExitUsage;
  }
  const auto options = ParseSnippetArguments(args.subspan(1), err);
  if (!options) return kExitUsage;
  return RunSnippet(*options, in, out, err);
}

}  // namespace brezlin::cli
