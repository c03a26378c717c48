/*
 * Runs the command named by the first argument and holds the helpers the commands share: reading
 * option values, escaping text for printing, judging file names, wording messages, and reading and
 * finishing the standard streams. Run() bundles the streams into one Streams object and passes it,
 * with the arguments after the command's name, to a function from a fixed table. The option
 * readers print the usage error themselves before returning nullopt. FinishOutput() turns the
 * state of the output stream into an exit status, so it belongs after the last write.
 */
#include "cli.h"

#include <array>
#include <charconv>
#include <ostream>
#include <utility>

#include "commands.h"
#include "compressed.h"
#include "site/file_tree.h"
#include "utf8.h"

namespace brezlin::cli {
namespace {

// Goes to standard output when help is asked for and to standard error on wrong usage. Its limits,
// defaults and exit statuses are plain text: a change to kDefaultMaxPageSize, kLargestMaxPageSize,
// ExitStatus or kCommands has to be carried over by hand.
constexpr std::string_view kUsage =
    "Usage: brezlin-cli snippet [--style classic|strong|csp|reveal|reveal-csp] [--label TEXT]\n"
    "                           [--json] [--] [ADDRESS]\n"
    "       brezlin-cli script [--style reveal]\n"
    "       brezlin-cli stylesheet [--style reveal]\n"
    "       brezlin-cli protect [--style strong|csp|reveal|reveal-csp] [--script-url URL]\n"
    "                           [--stylesheet-url URL] [--dry-run] [--strict]\n"
    "                           [--jobs N] [--max-page-size SIZE] PATH...\n"
    "       brezlin-cli check [--json] [--strict] [--jobs N] [--max-page-size SIZE]\n"
    "                         [--] PATH...\n"
    "       brezlin-cli --help | --version\n"
    "\n"
    "snippet  writes an HTML snippet that shows ADDRESS as a mail link, while the\n"
    "         page source never holds the address whole. Without ADDRESS, reads\n"
    "         addresses from standard input, one per line, and writes a snippet\n"
    "         for each.\n"
    "  --style classic  a paragraph whose inline script writes the link (default)\n"
    "  --style strong   an inline link that no decoding harvester reads; without\n"
    "                   scripts, the address shows as text\n"
    "  --style csp      the strong link with no inline script or style, for pages\n"
    "                   that allow only their own; needs the two files below\n"
    "  --style reveal   a button that shows the strong link only when a person\n"
    "                   clicks it or presses Enter or Space on it: crawlers that\n"
    "                   run scripts read nothing either; costs visitors a click\n"
    "  --style reveal-csp  the same without inline script or style; needs the two\n"
    "                   files below, written with --style reveal\n"
    "  --label TEXT     the reveal button's label (default: \"Show e-mail address\",\n"
    "                   or \"Pokaż adres e-mail\" where the page's lang is Polish)\n"
    "  --json           one JSON object per line: {\"address\": ..., \"snippet\": ...}\n"
    "script   writes the script that csp snippets need (--style reveal: that\n"
    "         reveal-csp snippets need); include it once per page, in its\n"
    "         head before the page's own scripts:\n"
    "         <script src=\"/brezlin.js\"></script>\n"
    "stylesheet  writes the stylesheet that hides csp snippets' decoys (--style\n"
    "         reveal: that reveal-csp snippets need); link it\n"
    "         once per page: <link rel=\"stylesheet\" href=\"/brezlin.css\">\n"
    "protect  rewrites HTML pages in place so that their mail links and the\n"
    "         addresses in their text work in browsers but not for harvesters.\n"
    "         PATH is a page or a folder (searched for *.html and *.htm); - reads\n"
    "         one page from standard input and writes it to standard output.\n"
    "         The other files check reads in a folder (scripts, data, feeds,\n"
    "         .xhtml and .shtml pages) are not changed; the addresses check\n"
    "         would report in them are listed as left alone.\n"
    "         Addresses in scripts, attributes, comments and the like are left\n"
    "         alone and listed on standard error. Elements with the attribute\n"
    "         data-brezlin-skip and what stands between <!-- brezlin:off --> and\n"
    "         <!-- brezlin:on --> are not touched.\n"
    "  --style strong      each changed page gets an inline style and script\n"
    "                      in its head (default)\n"
    "  --style csp         no inline script or style: each changed page links\n"
    "                      the stylesheet and includes the script in its head\n"
    "                      by a path relative to the page, and brezlin.css and\n"
    "                      brezlin.js are written where it leads: at the root\n"
    "                      of each folder given, beside each page given (a\n"
    "                      page on standard input asks for /brezlin.js)\n"
    "  --script-url URL    where pages find that script instead; not written\n"
    "  --stylesheet-url URL  where they find the stylesheet instead; not written\n"
    "  --style reveal      as strong, and each address shows as a button until a\n"
    "                      person clicks it\n"
    "  --style reveal-csp  as csp, with the reveal script and stylesheet\n"
    "  --dry-run           change nothing; list each address as path:line:column\n"
    "  --strict            fail (exit status 1) on a symbolic link in a folder\n"
    "                      that is not followed: one that leads outside the\n"
    "                      folders given, or to nothing; without it, each is\n"
    "                      said on standard error and counted in the summary\n"
    "  --jobs N            work on N files at once (default: the cores); each\n"
    "                      file's lines come as it is done, in path order\n"
    "  --max-page-size SIZE  refuse a file, or standard input, larger than SIZE\n"
    "                      (bytes, or with K, M or G; default 256M, at most 1G)\n"
    "check    reports every address a harvester could read in the files under\n"
    "         each PATH (pages, also .xhtml .shtml, and the .js .css .json\n"
    "         .webmanifest .xml .rss .atom .txt .md .csv .vcf .ics .svg files a\n"
    "         site serves; a file named as PATH is read whatever its name, and\n"
    "         - reads a page from standard input), as\n"
    "         path:line:column: address (found by: READER, ...)\n"
    "         where the line and column (in characters, from 1) are those of the\n"
    "         address, or of the encoding of its first character, and READER is:\n"
    "    raw             the bytes as they are\n"
    "    references      after decoding character references (&#64; &commat; ...)\n"
    "    percent         after decoding %XX (%40)\n"
    "    script-escapes  after decoding script escapes (\\x40 \\u0040 \\u{40} \\100)\n"
    "    tag-stripped    the text of a page's elements run together, hidden ones\n"
    "                    too, as tools that strip tags read it\n"
    "    cfemail         Cloudflare's data-cfemail and email-protection# encoding\n"
    "         Nothing inside an element with data-brezlin-skip, or between\n"
    "         <!-- brezlin:off --> and <!-- brezlin:on -->, is reported. Strong\n"
    "         and csp snippets read as nothing; classic ones do not.\n"
    "  --json           one JSON object per line: {\"path\": ..., \"line\": ...,\n"
    "                   \"column\": ..., \"address\": ..., \"found_by\": [...]}\n"
    "  --strict         as for protect, with exit status 3\n"
    "  --jobs N         as for protect\n"
    "  --max-page-size SIZE  as for protect\n"
    "protect and check end a run over PATHs with a summary on standard error.\n"
    "\n"
    "Addresses are UTF-8; pages that hold a snippet must be served as UTF-8.\n"
    "Exit status: 0 all written, 1 an address was refused or a file could not be\n"
    "read or written (or was another user's and left as it is; with --strict, a\n"
    "link was not followed), 2 wrong usage.\n"
    "For check: 0 nothing found, 1 an address was found, 2 wrong usage, 3 a file\n"
    "could not be read (with --strict, or a link was not followed) or the output\n"
    "not written (whether or not one was found).\n";

struct Command {
  std::string_view name;
  CommandFunction run;
};

constexpr std::array kCommands = {
    Command{"snippet", RunSnippet},       Command{"script", RunScript},
    Command{"stylesheet", RunStylesheet}, Command{"protect", RunProtect},
    Command{"check", RunCheck},
};

}  // namespace

void AppendPrintable(std::string_view text, Sink& sink) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  const auto escape = [&](std::string_view bytes) {
    for (const char c : bytes) {
      // Plain char may be signed: without the cast, a byte such as 0xC2 could be negative and give
      // an index outside kHexDigits. A tab, 0x09, prints as \x09.
      const auto byte = static_cast<unsigned char>(c);
      sink.Append("\\x");
      sink.Append(kHexDigits[byte >> 4]);
      sink.Append(kHexDigits[byte & 0xF]);
    }
  };
  while (!text.empty()) {
    const DecodedCodePoint decoded = DecodeUtf8(text);
    const std::string_view bytes = text.substr(0, decoded.length);
    text.remove_prefix(decoded.length);
    const char32_t code_point = decoded.code_point;
    // A malformed sequence is escaped whatever code point was reported for it. The ranges are C0
    // below 0x20, then DEL and C1 from 0x7F to 0x9F; U+00A0 and up are copied, apart from
    // malformed bytes.
    if (!decoded.well_formed || code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) {
      escape(bytes);
    } else if (code_point == '\\') {
      // Escaped too, or "\x0a" in a name would print like a line feed.
      sink.Append("\\\\");
    } else {
      sink.Append(bytes);
    }
  }
}

std::string Printable(std::string_view text) {
  StringSink printable(text.size());
  AppendPrintable(text, printable);
  return std::move(printable).Take();
}

// The character after the name decides: --style=strong is the option --style, but --stylesheet-url
// is not, as it has an s at index 7 and no equals sign. The sizes are compared first, so that
// index is read only when it exists.
bool IsOption(std::string_view arg, std::string_view name) {
  return arg.starts_with(name) && (arg.size() == name.size() || arg[name.size()] == '=');
}

// Needs args[i] to have passed IsOption() for the same name, since the character after the name is
// skipped without a look. For --jobs=4 the value starts at index 7; --jobs= gives an empty value,
// not nullopt.
std::optional<std::string_view> OptionValue(std::span<const std::string_view> args, std::size_t& i,
                                            std::string_view name) {
  const std::string_view arg = args[i];
  if (arg.size() > name.size()) return arg.substr(name.size() + 1);
  // Moves i onto the value, so that the caller's loop steps past it. The value is taken even when
  // it starts with a dash: after --jobs --json, the value is --json.
  if (i + 1 < args.size()) return args[++i];
  return std::nullopt;
}

namespace {

bool IsServedFileName(std::string_view file_name) {
  return pages::IsCheckedFileName(file_name) ||
         pages::HasExtension(file_name, {".xhtml", ".shtml", ".rss", ".atom", ".vcf", ".ics",
                                         ".csv", ".webmanifest"});
}

}  // namespace

// Tries the name as it stands, then, only if it ends in a known compression suffix, the name
// without it: feed.rss.br is tried again as feed.rss and accepted for its .rss.
bool IsSiteFileName(std::string_view file_name) {
  // A precompressed copy (page.html.gz) is what the server sends in place of its file.
  return IsServedFileName(file_name) || (CompressionOf(file_name) != Compression::kNone &&
                                         IsServedFileName(UncompressedName(file_name)));
}

pages::FileKind SiteFileKind(std::string_view file_name) {
  // Comes before the extension is looked at, so that page.shtml.gz is judged as page.shtml and
  // read as HTML.
  file_name = UncompressedName(file_name);
  return pages::HasExtension(file_name, {".xhtml", ".shtml"}) ? pages::FileKind::kHtml
                                                              : pages::FileKindOf(file_name);
}

std::string DecompressedTooLarge(std::size_t limit) { return "decompressed, " + TooLarge(limit); }

// More threads than this would only wait on the disk, or fail to start.
constexpr unsigned kMostJobs = 1024;

std::optional<unsigned> JobsValue(std::span<const std::string_view> args, std::size_t& i,
                                  Streams& streams) {
  const auto value = OptionValue(args, i, "--jobs");
  unsigned jobs = 0;
  if (value) {
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), jobs);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end is compared too: 8x parses as 8 but is refused. A minus sign or a number too big for
    // unsigned sets error.
    if (error == std::errc() && end == value->data() + value->size() && jobs > 0 &&
        jobs <= kMostJobs)
      return jobs;
  }
  UsageError(streams, value ? "--jobs takes a number of threads from 1 to " +
                                  std::to_string(kMostJobs) + ", not '" + Printable(*value) + "'"
                            : "--jobs needs a value: a number of threads");
  return std::nullopt;
}

// Splits the value into a number and at most one unit letter, and turns the unit into a left
// shift: 512M is 512 shifted by 20, or 536870912 bytes. Only upper-case letters count, so 512m is
// refused.
std::optional<std::size_t> MaxPageSizeValue(std::span<const std::string_view> args, std::size_t& i,
                                            Streams& streams) {
  const auto value = OptionValue(args, i, "--max-page-size");
  if (value && !value->empty()) {
    std::size_t size = 0;
    const char* const begin = value->data();
    const char* const end = begin + value->size();
    const auto [number_end, error] = std::from_chars(begin, end, size);
    unsigned shift = 0;
    // One character is left after the number, so it must be the unit. A shift of 64 marks an
    // unknown unit or, in the branch below, a longer rest as in 5MB; the next test refuses both.
    if (number_end + 1 == end) {
      shift = *number_end == 'K' ? 10 : *number_end == 'M' ? 20 : *number_end == 'G' ? 30 : 64;
    } else if (number_end != end) {
      shift = 64;
    }
    // The limit is shifted down instead of the size up, so a huge number cannot overflow and pass:
    // 2G compares 2 with 1 and is refused, 1024M compares 1024 with 1024 and is taken. The test of
    // shift comes first because shifting a 64-bit value by 64 is undefined.
    if (error == std::errc() && size > 0 && shift < 64 && size <= (kLargestMaxPageSize >> shift)) {
      return size << shift;
    }
  }
  UsageError(streams, value ? "--max-page-size takes a size up to 1G in bytes, or with K, M or "
                              "G, not '" +
                                  Printable(*value) + "'"
                            : "--max-page-size needs a value: a size such as 512M");
  return std::nullopt;
}

std::string PartlyRead(std::string_view refused) {
  return "read without the tag-stripped reading and without its opt-outs: " + std::string(refused);
}

std::string TooLarge(std::size_t limit) {
  std::string size = std::to_string(limit) + " bytes";
  // Goes from the largest unit down and stops at the first that divides the limit evenly, so the
  // number is exact: 268435456 reads 256 MiB, and not 262144 KiB as it would in the other order. A
  // limit of 1000 fits no unit and stays in bytes.
  for (const auto& [shift, unit] : {std::pair{30u, " GiB"}, {20u, " MiB"}, {10u, " KiB"}}) {
    if (limit % (std::size_t{1} << shift) == 0) {
      size = std::to_string(limit >> shift) + unit;
      break;
    }
  }
  return "larger than " + size + ", more than a page may hold (--max-page-size raises the limit)";
}

bool ReadStandardInput(Streams& streams, std::string& bytes) {
  if (streams.mapped_in) {
    bytes = *streams.mapped_in;
    return true;
  }
  // istream::read(), unlike a streambuf iterator, turns a failed read into
  // badbit instead of letting the exception out.
  char buffer[64 * 1024];
  // A short last block makes read() fail, yet gcount() tells how many bytes came, and they must be
  // kept: 70000 bytes arrive as 65536 and 4464. The next read() on the failed stream extracts
  // nothing, which ends the loop.
  while (streams.in.read(buffer, sizeof buffer) || streams.in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(streams.in.gcount()));
  }
  // A normal end of input sets eofbit and failbit, so only badbit tells a read error.
  return !streams.in.bad();
}

int FinishOutput(Streams& streams) {
  // A write that failed earlier leaves the stream in a failed state, which flush() does not clear,
  // so this one test covers the earlier writes as well.
  if (streams.out.flush()) return kExitOk;
  streams.err << kProgram << ": cannot write the output\n";
  return kExitRefusedInput;
}

int UsageError(Streams& streams, std::string_view problem) {
  streams.err << kProgram << ": " << problem << '\n' << kUsage;
  return kExitUsage;
}

// The callback holds out by reference, so the stream must outlive this object. It does not look at
// the result of write(): a failure stays in the stream's state, for the caller to find after
// Flush().
OstreamSink::OstreamSink(std::ostream& out)
    : sink_([&out](std::string_view bytes) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }) {}

int Run(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  return Run(args, in, out, err, std::nullopt);
}

int Run(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
        std::ostream& err, std::optional<std::string_view> mapped_in) {
  Streams streams{in, out, err, mapped_in};
  // No arguments counts as wrong usage, unlike --help below. Returning here also keeps front()
  // from being called on an empty span.
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string_view command = args.front();
  // Recognized only as the first argument: after a command's name, --help goes to that command
  // like its other arguments.
  if (command == "--help" || command == "-h" || command == "--version") {
    if (command == "--version") {
      out << kProgram << ' ' << BREZLIN_VERSION << '\n';
    } else {
      out << kUsage;
    }
    return FinishOutput(streams);
  }
  for (const Command& candidate : kCommands) {
    // Names must match exactly. The command's own name is dropped, so its arguments start at index
    // 0, and with none left it gets an empty span.
    if (candidate.name == command) return candidate.run(args.subspan(1), streams);
  }
  return UsageError(streams, "unknown command '" + std::string(command) + "'");
}

}  // namespace brezlin::cli
