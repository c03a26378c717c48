#include "snippet.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "obfuscation.h"
#include "utf8.h"

namespace brezlin {
namespace {

constexpr std::string_view kHead =
    "<p><script language=\"JavaScript\"><!--\r\n"
    "var malpa='@';\r\n"
    "var kropa='.';\r\n"
    "var m1='mai';\r\n"
    "var m2='lto:';\r\n"
    "document.write('<a href=\"";
constexpr std::string_view kTargetStart = "'+m1+m2+'";
constexpr std::string_view kAtPiece = "'+malpa+'";
constexpr std::string_view kDotPiece = "'+kropa+'";
constexpr std::string_view kTargetEnd = "\">";
constexpr std::string_view kTail =
    "</a>');\r\n"
    "// --></script></p>";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// "&#N;" for any code point (seven digits at most) fits in ten bytes.
struct Reference {
  std::array<char, 16> bytes{};
  std::size_t size = 0;

  [[nodiscard]] std::string_view view() const { return {bytes.data(), size}; }
};

Reference MakeReference(char32_t code_point) {
  Reference reference;
  reference.bytes[0] = '&';
  reference.bytes[1] = '#';
  const auto [end, error] =
      std::to_chars(reference.bytes.data() + 2, reference.bytes.data() + reference.bytes.size() - 1,
                    static_cast<std::uint32_t>(code_point));
  static_cast<void>(error);  // cannot overflow: the buffer holds any code point
  *end = ';';
  reference.size = static_cast<std::size_t>(end + 1 - reference.bytes.data());
  return reference;
}

// Addresses are nearly all ASCII, so their references are looked up, not formatted.
const std::array<Reference, 128> kAsciiReferences = [] {
  std::array<Reference, 128> table;
  for (char32_t c = 0; c < table.size(); ++c) table[c] = MakeReference(c);
  return table;
}();

// Characters that, raw in the target, would end the script string (' \ and
// line terminators), the href attribute (") or the script element (<), or be
// read as a reference (&). As references the browser decodes them back.
constexpr bool NeedsReferenceInTarget(char32_t c) {
  return c == '\'' || c == '"' || c == '\\' || c == '<' || c == '&' || c < 0x20 || c == 0x7F ||
         c == 0x2028 || c == 0x2029;
}

// Appends the reference as a whole fixed-size table row where there is room
// and keeps only its length: what lands past it is overwritten next.
void AppendReference(char32_t c, Sink& sink) {
  if (c < kAsciiReferences.size()) {
    const Reference& reference = kAsciiReferences[c];
    if (char* room = sink.Reserve(sizeof reference.bytes)) {
      std::memcpy(room, reference.bytes.data(), sizeof reference.bytes);
      sink.Commit(reference.size);
      return;
    }
    sink.Append(reference.view());
    return;
  }
  sink.Append(MakeReference(c).view());
}

// ASCII that stands in the target as it is.
constexpr std::array<bool, 128> kPlainInTarget = [] {
  std::array<bool, 128> plain{};
  for (char32_t c = 0; c < plain.size(); ++c) {
    plain[c] = !NeedsReferenceInTarget(c) && c != '@' && c != '.';
  }
  return plain;
}();

bool IsPlainInTarget(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < kPlainInTarget.size() && kPlainInTarget[byte];
}

void AppendTarget(std::string_view address, Sink& sink) {
  while (!address.empty()) {
    if (IsPlainInTarget(address.front())) {
      // Runs of plain ASCII between the pieces go at once.
      std::size_t length = 1;
      while (length < address.size() && IsPlainInTarget(address[length])) ++length;
      sink.Append(address.substr(0, length));
      address.remove_prefix(length);
      continue;
    }
    const DecodedCodePoint decoded = DecodeUtf8(address);
    const char32_t c = decoded.code_point;
    if (c == '@') {
      sink.Append(kAtPiece);
    } else if (c == '.') {
      sink.Append(kDotPiece);
    } else if (NeedsReferenceInTarget(c)) {
      AppendReference(c, sink);
    } else if (decoded.well_formed) {
      sink.Append(address.substr(0, decoded.length));
    } else {
      sink.Append(kReplacementUtf8);
    }
    address.remove_prefix(decoded.length);
  }
}

void AppendText(std::string_view address, Sink& sink) {
  while (!address.empty()) {
    const DecodedCodePoint decoded = DecodeUtf8(address);
    AppendReference(decoded.code_point, sink);
    address.remove_prefix(decoded.length);
  }
}

void WriteClassic(std::string_view address, Sink& sink) {
  sink.Append(kHead);
  sink.Append(kTargetStart);
  AppendTarget(address, sink);
  sink.Append(kTargetEnd);
  AppendText(address, sink);
  sink.Append(kTail);
}

void WriteLink(std::string_view address, bool with_script, Sink& sink) {
  sink.Append("<a ");
  sink.Append(kAddressAttribute);
  sink.Append("=\"");
  AppendScrambled(address, sink);
  sink.Append("\">");
  AppendDecoyText(address, sink);
  sink.Append("</a>");
  if (with_script) sink.Append(InlineDecoder());
}

}  // namespace

std::optional<SnippetStyle> SnippetStyleNamed(std::string_view name) {
  if (name == "classic") return SnippetStyle::kClassic;
  if (name == "strong") return SnippetStyle::kStrong;
  if (name == "csp") return SnippetStyle::kCsp;
  return std::nullopt;
}

void WriteSnippet(std::string_view address, SnippetStyle style, Sink& sink) {
  switch (style) {
    case SnippetStyle::kClassic:
      WriteClassic(address, sink);
      return;
    case SnippetStyle::kStrong:
    case SnippetStyle::kCsp:
      WriteLink(address, style == SnippetStyle::kStrong, sink);
      return;
  }
}

std::string GenerateSnippet(std::string_view address, SnippetStyle style) {
  // Measured by the code that writes it, then written once into its exact
  // size: the window and tests want a string, and this costs about a copy.
  // The slack is what a writer may ask for beyond what it writes.
  CountingSink counter;
  WriteSnippet(address, style, counter);
  StringSink writer(counter.Count() + Sink::kMostRoom);
  WriteSnippet(address, style, writer);
  return std::move(writer).Take();
}

std::string GenerateSnippet(std::string_view address) {
  return GenerateSnippet(address, SnippetStyle::kClassic);
}

}  // namespace brezlin
