#include "snippet_reader.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <vector>

namespace brezlin::testing {
namespace {

// Splits at CRLF only, so a lone "\n" stays inside its line. The rest after the last break is
// added even when empty: six breaks give the seven lines ReadSnippet wants, and one more at the
// end would make eight. The views point into the caller's text.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t end; (end = text.find("\r\n")) != std::string_view::npos;) {
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  lines.push_back(text);
  return lines;
}

// Leaves `text` untouched on a mismatch, so a caller can go on to try something else, as the loop
// over decoys does.
bool ConsumePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A single-quoted script string with no escapes and no line terminators.
std::optional<std::string_view> ConsumeStringLiteral(std::string_view& text) {
  if (!ConsumePrefix(text, "'")) return std::nullopt;
  const std::size_t end = text.find('\'');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view literal = text.substr(0, end);
  if (literal.find_first_of("\\\r\n") != std::string_view::npos) return std::nullopt;
  // U+2028 in UTF-8, with U+2029 on the next line: script engines before ES2019 took both for line
  // terminators, which a quoted string can't hold.
  if (literal.find("\xE2\x80\xA8") != std::string_view::npos) return std::nullopt;
  if (literal.find("\xE2\x80\xA9") != std::string_view::npos) return std::nullopt;
  text.remove_prefix(end + 1);
  return literal;
}

std::string_view ConsumeIdentifier(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && std::isalnum(static_cast<unsigned char>(text[length]))) ++length;
  const std::string_view identifier = text.substr(0, length);
  text.remove_prefix(length);
  return identifier;
}

// Decodes "&#N;" references as a browser does (U+0000 becomes U+FFFD; its
// remapping of U+0080-U+009F to Windows-1252 letters is not modelled). Any
// other "&" is refused, and so is plain text where only references may stand.
std::optional<std::string> DecodeReferences(std::string_view text, bool references_only) {
  std::string decoded;
  while (!text.empty()) {
    if (text.front() != '&') {
      if (references_only) return std::nullopt;
      decoded += text.front();
      text.remove_prefix(1);
      continue;
    }
    if (!ConsumePrefix(text, "&#")) return std::nullopt;
    unsigned long value = 0;
    std::size_t digits = 0;
    // Eight digits keep the value at 99999999 or less, which fits a 32-bit unsigned long. A ninth
    // digit stays in `text` and fails the check for ";" below.
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) &&
           digits < 8) {
      value = value * 10 + static_cast<unsigned long>(text[digits] - '0');
      ++digits;
    }
    text.remove_prefix(digits);
    if (digits == 0 || !ConsumePrefix(text, ";") || value > 0x10FFFF) return std::nullopt;
    decoded += Utf8(value == 0 ? U'\uFFFD' : static_cast<char32_t>(value));
  }
  return decoded;
}

}  // namespace

std::string Utf8(char32_t c) {
  std::string bytes;
  if (c < 0x80) {
    bytes += static_cast<char>(c);
  } else if (c < 0x800) {
    bytes += static_cast<char>(0xC0 | (c >> 6));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes += static_cast<char>(0xE0 | (c >> 12));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (c >> 18));
    bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  }
  return bytes;
}

std::string MailtoTarget(std::string_view address) {
  std::string target = "mailto:";
  for (const char c : address) {
    if (c == '%')
      target += "%25";
    else if (c == '#')
      target += "%23";
    else if (c == '?')
      target += "%3F";
    else
      target += c;
  }
  return target;
}

std::optional<Link> ReadSnippet(std::string_view snippet) {
  const std::vector<std::string_view> lines = SplitLines(snippet);
  if (lines.size() != 7 || lines[0] != "<p><script language=\"JavaScript\"><!--" ||
      lines[6] != "// --></script></p>") {
    return std::nullopt;
  }

  // Names and values are views into `snippet`. A name assigned twice keeps its last value, as it
  // would in the script.
  std::map<std::string_view, std::string_view, std::less<>> variables;
  for (std::size_t i = 1; i <= 4; ++i) {
    std::string_view line = lines[i];
    if (!ConsumePrefix(line, "var ")) return std::nullopt;
    const std::string_view name = ConsumeIdentifier(line);
    if (!ConsumePrefix(line, "=")) return std::nullopt;
    const auto value = ConsumeStringLiteral(line);
    if (!value || line != ";") return std::nullopt;
    variables[name] = *value;
  }

  std::string_view call = lines[5];
  if (!ConsumePrefix(call, "document.write(") || !call.ends_with(");")) return std::nullopt;
  call.remove_suffix(2);
  std::string written;
  // Operands are literals or variable names with a bare "+" between them; `first` spares the first
  // one the "+". An empty argument leaves `written` empty, which the check for the anchor refuses.
  for (bool first = true; !call.empty(); first = false) {
    if (!first && !ConsumePrefix(call, "+")) return std::nullopt;
    if (call.starts_with("'")) {
      const auto literal = ConsumeStringLiteral(call);
      if (!literal) return std::nullopt;
      written += *literal;
    } else {
      const auto variable = variables.find(ConsumeIdentifier(call));
      if (variable == variables.end()) return std::nullopt;
      written += variable->second;
    }
  }

  std::string_view html = written;
  if (!ConsumePrefix(html, "<a href=\"") || !html.ends_with("</a>")) return std::nullopt;
  html.remove_suffix(4);
  // The first quote ends the attribute, as in a browser, and ">" must follow at once, so a second
  // attribute is refused.
  const std::size_t quote = html.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view href = html.substr(0, quote);
  html.remove_prefix(quote + 1);
  if (!ConsumePrefix(html, ">")) return std::nullopt;
  if (href.find('<') != std::string_view::npos) return std::nullopt;
  // The visible text must never show the address in the source, not even in part.
  constexpr bool kReferencesOnly = true;
  auto decoded_href = DecodeReferences(href, !kReferencesOnly);
  auto decoded_text = DecodeReferences(html, kReferencesOnly);
  if (!decoded_href || !decoded_text) return std::nullopt;
  return Link{std::move(*decoded_href), std::move(*decoded_text)};
}

}  // namespace brezlin::testing

namespace brezlin::testing {
namespace {

int Base62Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  return -1;
}

// UTF-16 to UTF-8, as a browser's string would be shown; unpaired
// surrogates become U+FFFD.
std::string Utf8FromUtf16(const std::vector<std::uint16_t>& units) {
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t unit = units[i];
    // A high surrogate counts as half of a pair only with a low one right after it. D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i skips the second half.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      text += Utf8(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      text += Utf8(0xFFFD);
    } else {
      text += Utf8(unit);
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> Unscramble(std::string_view data) {
  // Six digits of seed, then three for each UTF-16 unit. The length test comes first because
  // size() - 6 would wrap round for shorter data.
  if (data.size() < 6 || (data.size() - 6) % 3 != 0) return std::nullopt;
  // Six base-62 digits reach 62^6 - 1, about 56.8 billion, so the sum needs 64 bits before the
  // check that it fits in 32.
  std::uint64_t seed = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const int digit = Base62Digit(data[i]);
    if (digit < 0) return std::nullopt;
    seed = seed * 62 + static_cast<std::uint64_t>(digit);
  }
  if (seed > 0xFFFFFFFFu) return std::nullopt;
  std::uint32_t state = static_cast<std::uint32_t>(seed);
  std::vector<std::uint16_t> units;
  for (std::size_t i = 6; i < data.size(); i += 3) {
    std::uint32_t value = 0;
    for (std::size_t j = i; j < i + 3; ++j) {
      const int digit = Base62Digit(data[j]);
      if (digit < 0) return std::nullopt;
      value = value * 62 + static_cast<std::uint32_t>(digit);
    }
    // One xorshift step per unit, taken before the unit is decoded; the low 16 bits of the state
    // are the key. With the seed "3SpzVv", 0xD3BD94B1, the first step gives a state ending in
    // 0x00A4. The digits "03b" are 3 * 62 + 11 = 0xC5, and 0xC5 ^ 0xA4 is 0x61, the letter "a".
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    units.push_back(static_cast<std::uint16_t>((value ^ state) & 0xFFFF));
  }
  return Utf8FromUtf16(units);
}

std::optional<ObfuscatedLink> ReadObfuscatedSnippet(std::string_view snippet) {
  ObfuscatedLink link;
  if (!ConsumePrefix(snippet, "<a data-brezlin=\"")) return std::nullopt;
  const std::size_t quote = snippet.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const auto address = Unscramble(snippet.substr(0, quote));
  if (!address) return std::nullopt;
  link.href = MailtoTarget(*address);
  link.text = *address;
  snippet.remove_prefix(quote + 1);
  if (!ConsumePrefix(snippet, ">")) return std::nullopt;
  const std::size_t link_end = snippet.find("</a>");
  if (link_end == std::string_view::npos) return std::nullopt;
  std::string_view body = snippet.substr(0, link_end);
  snippet.remove_prefix(link_end + 4);
  if (!snippet.empty()) {
    if (!snippet.starts_with("<script>") || !snippet.ends_with("</script>")) return std::nullopt;
    const std::string_view script = snippet.substr(8, snippet.size() - 17);
    if (script.find("</") != std::string_view::npos) return std::nullopt;
    link.has_inline_decoder = true;
  }

  // A strong snippet brings the rule that hides its decoys: nothing else may.
  link.has_inline_stylesheet =
      ConsumePrefix(body, "<style>brezlin-decoy{display:none!important}</style>");
  // The body: text and references, with decoys in <brezlin-decoy>…</brezlin-decoy>.
  constexpr std::string_view kDecoyStart = "<brezlin-decoy>";
  constexpr std::string_view kDecoyEnd = "</brezlin-decoy>";
  while (!body.empty()) {
    const bool hidden = ConsumePrefix(body, kDecoyStart);
    const std::size_t end = hidden ? body.find(kDecoyEnd) : body.find('<');
    const std::string_view piece = body.substr(0, end);
    if (piece.find('<') != std::string_view::npos || piece.find('>') != std::string_view::npos) {
      return std::nullopt;
    }
    std::string decoded;
    // Copies up to the next "&" and decodes one reference at a time, so a ";" that is plain text,
    // as in the decoy "3;", passes through unchanged.
    for (std::string_view rest = piece; !rest.empty();) {
      const std::size_t amp = rest.find('&');
      decoded += rest.substr(0, amp);
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp);
      const std::size_t semicolon = rest.find(';');
      if (semicolon == std::string_view::npos) return std::nullopt;
      const auto reference = DecodeReferences(rest.substr(0, semicolon + 1), true);
      if (!reference) return std::nullopt;
      decoded += *reference;
      rest.remove_prefix(semicolon + 1);
    }
    // With "a", a decoy of "3;" and "@", visible_text becomes "a@" and stripped_text "a3;@".
    if (!hidden) link.visible_text += decoded;
    link.stripped_text += decoded;
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + (hidden ? kDecoyEnd.size() : 0));
    // A text piece stops in front of a "<", which must open a decoy. Without this check another
    // tag would be met again and again as an empty piece, and the loop would not end.
    if (!hidden && !body.empty() && !body.starts_with(kDecoyStart)) return std::nullopt;
  }
  return link;
}

}  // namespace brezlin::testing
