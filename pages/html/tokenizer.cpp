/*
 * Cuts HTML bytes into tokens in one forward walk, with at_ as the cursor the methods share.
 * Next() sends the bytes to ElementText() if Read() has set a model, and otherwise to DataText(),
 * then to Markup(), which picks a reader by the first few bytes. A reader finds where its token
 * ends, records ranges into the input and moves at_ past it; Decode() then turns text and
 * attribute values into their final form. A failure stays in unsure_, and since at_ may by then
 * stand inside a token, later calls to Next() keep returning false. Read() has to be called
 * between an element's start tag and the following Next().
 */
#include "html/tokenizer.h"

#include <algorithm>
#include <cstring>

#include "text/decode.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }

// Characters in an attribute name that gumbo's older rules read another way.
bool IsOddInName(char c) { return c == '<' || c == '"' || c == '\''; }

// Changes ASCII letters only, so the bytes of a multi-byte UTF-8 character pass through and a name
// keeps its length.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `prefix` has to be lowercase already; a capital in it could not
// match.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (Lower(text[k]) != prefix[k]) return false;
  }
  return true;
}

// Code points a numeric reference may name for sure: gumbo's older rules
// replace or flag controls, surrogates, noncharacters and the windows-1252 range.
bool IsPlainCodePoint(char32_t c) {
  if (c == '\t' || c == '\n') return true;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  // The mask drops the lowest bit and everything above 16 bits, so this catches the last two code
  // points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE, as is 0x1FFFE & 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return c <= 0x10FFFF;
}

}  // namespace

bool HtmlTokenizer::Next(HtmlToken& token) {
  token.attributes.clear();
  token.text.clear();
  token.name.clear();
  token.written = {};
  token.self_closing = false;
  token.plain_html_doctype = false;
  if (unsure_ != nullptr) return false;
  // Tested before the end of the input, so an element whose text was announced by Read() but has
  // no end tag fails even when no bytes are left, instead of giving kEnd.
  if (model_ != TextModel::kData) return ElementText(token);
  if (at_ >= bytes_.size()) {
    token.kind = HtmlTokenKind::kEnd;
    token.source = {bytes_.size(), bytes_.size()};
    return true;
  }
  if (bytes_[at_] == '<') {
    const std::size_t before = at_;
    if (!DataText(token)) return false;
    // DataText() also returns true when markup starts right here, without filling the token; an
    // unmoved at_ is the only sign of that. A "<" that is plain text, as in "< 3", has moved it.
    if (at_ != before) return true;
    return Markup(token);
  }
  return DataText(token);
}

// Text up to the next markup; leaves at_ there. No token when there is no text.
bool HtmlTokenizer::DataText(HtmlToken& token) {
  const std::size_t begin = at_;
  std::size_t at = at_;
  const std::size_t size = bytes_.size();
  while (true) {
    const void* found = std::memchr(bytes_.data() + at, '<', size - at);
    if (found == nullptr) {
      at = size;
      break;
    }
    at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes_.data());
    if (at + 1 >= size) return FailAtEnd("the input ends in \"<\"");
    const char next = bytes_[at + 1];
    // In "a < b<p>" the "<" at 2 is followed by a space and stays in the text, while the one at 5
    // is followed by a letter and ends it, so the text is [0, 5).
    if (IsLetter(next) || next == '!' || next == '?') break;
    if (next == '/') {
      if (at + 2 >= size) return FailAtEnd("the input ends in \"</\"");
      if (bytes_[at + 2] == '>') return Fail("\"</>\"");
      break;
    }
    ++at;  // a "<" that is text
  }
  if (at == begin) return true;
  token.kind = HtmlTokenKind::kText;
  token.source = token.text_range = {begin, at};
  at_ = at;
  return Decode(begin, at, /*references=*/true, /*attribute=*/false, token.text);
}

bool HtmlTokenizer::Markup(HtmlToken& token) {
  const std::string_view rest = bytes_.substr(at_);
  // The longer openings have to be tested before "<!", which is a prefix of them all.
  if (rest.starts_with("<!--")) return Comment(token);
  if (rest.starts_with("<!")) {
    if (StartsWithIgnoringCase(rest, "<!doctype")) return Doctype(token);
    if (rest.starts_with("<![")) return Fail("\"<![\" outside SVG and MathML");
    return BogusComment(token, at_ + 2);
  }
  // The "?" stays in the comment's text, so "<?xml?>" reads as "?xml?"; the "!" or "/" of the
  // other two cases is left out.
  if (rest.starts_with("<?")) return BogusComment(token, at_ + 1);
  if (rest.starts_with("</")) {
    // rest[2] exists: DataText() has already failed on an input that ends in "</".
    if (IsLetter(rest[2])) return Tag(token, /*end_tag=*/true);
    return BogusComment(token, at_ + 2);
  }
  return Tag(token, /*end_tag=*/false);
}

bool HtmlTokenizer::Comment(HtmlToken& token) {
  const std::size_t begin = at_;
  const std::string_view rest = bytes_.substr(begin);
  std::size_t content_end = std::string_view::npos;
  std::size_t end = 0;
  // Here the dashes of the opening also serve as the close. The search below starts at 4, past
  // them, and would run on to a later "-->". Both forms give an empty text at offset 4.
  if (rest.starts_with("<!-->")) {
    content_end = 4;
    end = 5;
  } else if (rest.starts_with("<!--->")) {
    content_end = 4;
    end = 6;
  } else {
    // Moves on by one byte, not two, so that overlapping dashes are tried. In "<!--a--->" the pair
    // at 5 is followed by "-", the pair at 6 by ">", which gives the content [4, 6), "a-", and the
    // end 9.
    for (std::size_t dashes = rest.find("--", 4); dashes != std::string_view::npos;
         dashes = rest.find("--", dashes + 1)) {
      const std::string_view after = rest.substr(dashes + 2);
      if (after.starts_with('>')) {
        content_end = dashes;
        end = dashes + 3;
        break;
      }
      if (after.starts_with("!>")) {
        content_end = dashes;
        end = dashes + 4;
        break;
      }
    }
    if (content_end == std::string_view::npos) return FailAtEnd("the input ends in a comment");
  }
  token.kind = HtmlTokenKind::kComment;
  token.source = {begin, begin + end};
  token.text_range = {begin + 4, begin + content_end};
  at_ = begin + end;
  return Decode(token.text_range.begin, token.text_range.end, false, false, token.text);
}

// `content` is where the comment's text starts. Dashes mean nothing in this form: the first ">"
// ends it.
bool HtmlTokenizer::BogusComment(HtmlToken& token, std::size_t content) {
  const std::size_t close = bytes_.find('>', content);
  if (close == std::string_view::npos) return FailAtEnd("the input ends in a comment");
  token.kind = HtmlTokenKind::kComment;
  token.source = {at_, close + 1};
  token.text_range = {content, close};
  at_ = close + 1;
  return Decode(content, close, false, false, token.text);
}

bool HtmlTokenizer::Doctype(HtmlToken& token) {
  const std::size_t close = bytes_.find('>', at_);
  if (close == std::string_view::npos) return FailAtEnd("the input ends in a doctype");
  // 9 is the length of "<!doctype". Those bytes hold no ">", so close is at least at_ + 9 and the
  // subtraction cannot wrap.
  std::string_view inside = bytes_.substr(at_ + 9, close - at_ - 9);
  while (!inside.empty() && IsSpace(inside.front())) inside.remove_prefix(1);
  while (!inside.empty() && IsSpace(inside.back())) inside.remove_suffix(1);
  token.kind = HtmlTokenKind::kDoctype;
  token.source = {at_, close + 1};
  // The size test is needed because the comparison looks at a prefix only; a doctype that goes on
  // after "html" with identifiers is not a plain one.
  token.plain_html_doctype = inside.size() == 4 && StartsWithIgnoringCase(inside, "html");
  at_ = close + 1;
  return true;
}

// The caller has checked that the name starts with a letter. at_ is handed to Attributes() just
// after the name and comes back just after the ">", which is why the source range is set last. For
// "<br/>" the name is [1, 3) and at_ ends as 5.
bool HtmlTokenizer::Tag(HtmlToken& token, bool end_tag) {
  const std::size_t begin = at_;
  const std::size_t size = bytes_.size();
  std::size_t i = begin + (end_tag ? 2 : 1);
  const std::size_t name = i;
  while (i < size && !IsSpace(bytes_[i]) && bytes_[i] != '/' && bytes_[i] != '>') ++i;
  if (i == size) return FailAtEnd("the input ends in a tag");
  token.kind = end_tag ? HtmlTokenKind::kEndTag : HtmlTokenKind::kStartTag;
  token.written = bytes_.substr(name, i - name);
  token.name.resize(token.written.size());
  for (std::size_t k = 0; k < token.written.size(); ++k) token.name[k] = Lower(token.written[k]);
  at_ = i;
  if (!Attributes(token)) return false;
  token.source = {begin, at_};
  if (end_tag && (!token.attributes.empty() || token.self_closing)) {
    return Fail("an end tag with attributes");
  }
  return true;
}

// From after the tag name to after its ">".
bool HtmlTokenizer::Attributes(HtmlToken& token) {
  const std::size_t size = bytes_.size();
  std::size_t i = at_;
  const auto fail = [this] { return FailAtEnd("the input ends in a tag"); };
  while (true) {
    while (i < size && IsSpace(bytes_[i])) ++i;
    if (i == size) return fail();
    if (bytes_[i] == '>') {
      at_ = i + 1;
      return true;
    }
    // A "/" without ">" right after it only separates, as a space does: "<a/b>" has the attribute
    // b and is not self-closing.
    if (bytes_[i] == '/') {
      ++i;
      if (i == size) return fail();
      if (bytes_[i] == '>') {
        token.self_closing = true;
        at_ = i + 1;
        return true;
      }
      continue;
    }
    // A name; its first character may be "=".
    HtmlAttribute attribute;
    // The first byte is taken before the loop looks for "=", so "<p =a>" has an attribute named
    // "=a" and every turn moves forward by at least one byte.
    const std::size_t name = i;
    bool odd_name = IsOddInName(bytes_[i]);
    ++i;
    while (i < size && !IsSpace(bytes_[i]) && bytes_[i] != '/' && bytes_[i] != '>' &&
           bytes_[i] != '=') {
      odd_name = odd_name || IsOddInName(bytes_[i]);
      ++i;
    }
    // Checked before the odd name, so that a tag cut off by the end of the input is reported
    // through StoppedAtInputEnd() whatever its name holds.
    if (i == size) return fail();
    if (odd_name) return Fail("an attribute name with \"<\" or a quote");
    attribute.name_range = {name, i};
    attribute.name.resize(i - name);
    for (std::size_t k = name; k < i; ++k) attribute.name[k - name] = Lower(bytes_[k]);
    attribute.whole = attribute.name_range;
    // Without a value, gumbo gives the name's bytes as the value's source.
    attribute.value = attribute.name_range;
    // A second index looks past spaces for "=", since "a = b" is one attribute. When there is
    // none, the name's ranges stay as set and reading goes on from j.
    std::size_t j = i;
    while (j < size && IsSpace(bytes_[j])) ++j;
    if (j == size) return fail();
    if (bytes_[j] == '=') {
      ++j;
      while (j < size && IsSpace(bytes_[j])) ++j;
      if (j == size) return fail();
      const char quote = bytes_[j];
      if (quote == '>') return Fail("an attribute with \"=\" and no value");
      if (quote == '"' || quote == '\'') {
        const std::size_t close = bytes_.find(quote, j + 1);
        if (close == std::string_view::npos) return fail();
        attribute.value = {j + 1, close};
        attribute.whole.end = close + 1;
        i = close + 1;
        if (i == size) return fail();
      } else {
        // A "/" does not end an unquoted value: "<a href=x/>" has the value "x/" and is not
        // self-closing.
        std::size_t k = j;
        while (k < size && !IsSpace(bytes_[k]) && bytes_[k] != '>') ++k;
        if (k == size) return fail();
        attribute.value = {j, k};
        attribute.whole.end = k;
        i = k;
      }
      // Only a reference can make a value one to be unsure of.
      const std::string_view value = bytes_.substr(attribute.value.begin, attribute.value.size());
      // With values off, Decode() runs only for its verdict on references, and the result goes to
      // a scratch string.
      if (values_ || value.find('&') != std::string_view::npos) {
        std::string& text = values_ ? attribute.text : unused_value_;
        text.clear();
        if (!Decode(attribute.value.begin, attribute.value.end, true, true, text)) return false;
      }
    } else {
      i = j;
    }
    // Gumbo's older rules keep a repeated attribute in ways of their own.
    // A tag of many attributes is looked up by hash, or a posted element of
    // thousands would cost time by the square of their number.
    if (token.attributes.size() < kNamesSearchedInTurn) {
      for (const HtmlAttribute& other : token.attributes) {
        if (other.name == attribute.name) return Fail("a repeated attribute");
      }
    } else {
      // True once per tag, at its 17th attribute: names_ still holds an earlier tag's names, so it
      // is emptied and given the 16 seen so far. From then on the insert below both tests a name
      // and records it.
      if (token.attributes.size() == kNamesSearchedInTurn) {
        names_.clear();
        for (const HtmlAttribute& other : token.attributes) names_.insert(other.name);
      }
      if (!names_.insert(attribute.name).second) return Fail("a repeated attribute");
    }
    token.attributes.push_back(std::move(attribute));
  }
}

// element_ has to be lowercase. The bounds test comes first and asks for a byte after the name, so
// neither "</scripts>" nor a "</script" that ends the input counts as the end tag of script.
bool HtmlTokenizer::AtEndTag(std::size_t at) const {
  const std::size_t after = at + 2 + element_.size();
  if (after >= bytes_.size() || bytes_[at] != '<' || bytes_[at + 1] != '/') return false;
  if (!StartsWithIgnoringCase(bytes_.substr(at + 2), element_)) return false;
  const char c = bytes_[after];
  return IsSpace(c) || c == '/' || c == '>';
}

// Follows the script states in which an end tag may not count. In "<!-- <script> </script> -->
// </script>" the inner "<script" leads to kDoubleEscaped, the first "</script" only back to
// kEscaped, "-->" to kData, and the last "</script>" is the one returned.
std::size_t HtmlTokenizer::ScriptDataEnd(std::size_t from) const {
  enum class State { kData, kEscaped, kDoubleEscaped };
  State state = State::kData;
  const std::size_t size = bytes_.size();
  std::size_t i = from;
  // Dashes just read in the escaped states ("-->" ends them).
  int dashes = 0;
  while (i < size) {
    if (state == State::kData) {
      const void* found = std::memchr(bytes_.data() + i, '<', size - i);
      if (found == nullptr) return std::string_view::npos;
      i = static_cast<std::size_t>(static_cast<const char*>(found) - bytes_.data());
      if (AtEndTag(i)) return i;
      if (bytes_.substr(i).starts_with("<!--")) {
        state = State::kEscaped;
        i += 4;
        // The opening's own dashes count towards "-->", so "<!-->" goes straight back to kData.
        dashes = 2;
        continue;
      }
      ++i;
      continue;
    }
    const char c = bytes_[i];
    if (c == '-') {
      ++dashes;
      ++i;
      continue;
    }
    if (c == '>' && dashes >= 2) {
      state = State::kData;
      dashes = 0;
      ++i;
      continue;
    }
    dashes = 0;
    if (c != '<') {
      ++i;
      continue;
    }
    if (state == State::kEscaped) {
      if (AtEndTag(i)) return i;
      if (i + 1 < size && IsLetter(bytes_[i + 1])) {
        std::size_t k = i + 1;
        while (k < size && IsLetter(bytes_[k])) ++k;
        // The run of letters must be exactly "script" and be followed by a delimiter; "<scripts>"
        // changes nothing.
        if (k < size && (IsSpace(bytes_[k]) || bytes_[k] == '/' || bytes_[k] == '>') &&
            k - i - 1 == 6 && StartsWithIgnoringCase(bytes_.substr(i + 1), "script")) {
          state = State::kDoubleEscaped;
        }
        // The delimiter is left for the next turn, where dashes is 0, so its ">" cannot be taken
        // for the end of "-->".
        i = k;
        continue;
      }
      ++i;
      continue;
    }
    // Double escaped: "</script" goes back to escaped.
    if (i + 1 < size && bytes_[i + 1] == '/') {
      std::size_t k = i + 2;
      while (k < size && IsLetter(bytes_[k])) ++k;
      if (k < size && (IsSpace(bytes_[k]) || bytes_[k] == '/' || bytes_[k] == '>') &&
          k - i - 2 == 6 && StartsWithIgnoringCase(bytes_.substr(i + 2), "script")) {
        state = State::kEscaped;
      }
      i = k;
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

bool HtmlTokenizer::ElementText(HtmlToken& token) {
  std::size_t end = std::string_view::npos;
  if (model_ == TextModel::kScriptData) {
    end = ScriptDataEnd(at_);
  } else {
    // Steps by two because the byte after the "<" is a "/", where no other "</" can start.
    for (std::size_t at = bytes_.find("</", at_); at != std::string_view::npos;
         at = bytes_.find("</", at + 2)) {
      if (AtEndTag(at)) {
        end = at;
        break;
      }
    }
  }
  if (end == std::string_view::npos) return FailAtEnd("the input ends before an element's end tag");
  const bool references = model_ == TextModel::kRcdata;
  // Has to come before the call to Next() below, which would otherwise come back here without end.
  // It also means that a model holds for one element only.
  model_ = TextModel::kData;
  // An empty element has no text token; the caller gets the end tag at once.
  if (end == at_) return Next(token);
  token.kind = HtmlTokenKind::kText;
  token.source = token.text_range = {at_, end};
  const std::size_t begin = at_;
  at_ = end;
  return Decode(begin, end, references, false, token.text);
}

// Copies runs of ordinary bytes whole and stops only at a "\r" or, if asked, an "&". A failure can
// leave part of the text in `out`.
bool HtmlTokenizer::Decode(std::size_t from, std::size_t to, bool references, bool attribute,
                           std::string& out) {
  out.reserve(out.size() + (to - from));
  // The next "\r" and "&" at or after i, or `to`: most text has neither.
  const auto find = [this, to](char c, std::size_t at) {
    const void* found = std::memchr(bytes_.data() + at, c, to - at);
    return found == nullptr
               ? to
               : static_cast<std::size_t>(static_cast<const char*>(found) - bytes_.data());
  };
  std::size_t i = from;
  std::size_t cr = from < to ? find('\r', from) : to;
  std::size_t amp = references && from < to ? find('&', from) : to;
  while (i < to) {
    // Each position is searched for again only once i has passed it. With no more hits it is `to`,
    // which i cannot pass inside the loop, so text without them is scanned just once for each.
    if (cr < i) cr = find('\r', i);
    if (amp < i) amp = find('&', i);
    const std::size_t next = std::min(cr, amp);
    out.append(bytes_.data() + i, next - i);
    i = next;
    if (i == to) break;
    if (bytes_[i] == '\r') {
      out.push_back('\n');
      // "\r\n" and a lone "\r" both become one "\n".
      i += (i + 1 < to && bytes_[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // A character reference.
    std::size_t k = i + 1;
    if (k < to && bytes_[k] == '#') {
      ++k;
      const bool hex = k < to && (bytes_[k] == 'x' || bytes_[k] == 'X');
      if (hex) ++k;
      const std::size_t digits = k;
      char32_t value = 0;
      while (k < to && (hex ? std::strchr("0123456789abcdefABCDEF", bytes_[k]) != nullptr
                            : IsDigit(bytes_[k]))) {
        const char c = Lower(bytes_[k]);
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        // Holds the value just above the last code point, so that a long row of digits cannot
        // overflow and wrap round to a valid character; IsPlainCodePoint() then turns it down.
        if (value > 0x10FFFF) value = 0x110000;
        ++k;
      }
      if (k == digits || k == to || bytes_[k] != ';')
        return Fail("a numeric reference without \";\"");
      if (!IsPlainCodePoint(value)) return Fail("a numeric reference to a control or no character");
      AppendUtf8(value, out);
      i = k + 1;
      continue;
    }
    while (k < to && IsAlnum(bytes_[k])) ++k;
    // An "&" with no letter or digit after it, as in "a & b", is plain text.
    if (k == i + 1) {
      out.push_back('&');
      ++i;
      continue;
    }
    const bool semicolon = k < to && bytes_[k] == ';';
    const std::string_view reference = bytes_.substr(i, k - i + (semicolon ? 1 : 0));
    const DecodedText decoded = DecodeReferences(reference);
    // DecodeReferences() decides whether the name is known: text that comes back unchanged is
    // copied with its "&", and its ";" if it has one.
    if (decoded.text == reference) {
      // Not a reference: the text as it stands.
      out.append(reference);
      i += reference.size();
      continue;
    }
    if (!semicolon || decoded.source.back() != 0) return Fail("a reference without \";\"");
    (void)attribute;
    out.append(decoded.text);
    i += reference.size();
  }
  return true;
}

}  // namespace brezlin::pages
