// ParsePageWithTree() on gumbo. The only file that sees gumbo's types.
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <unordered_set>

#if !defined(__EMSCRIPTEN__)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "html/page.h"
#include "html/page_reader.h"
#include "obfuscation.h"
#include "reveal.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

constexpr std::string_view kSkipAttribute = "data-brezlin-skip";
constexpr std::string_view kOffComment = "brezlin:off";
constexpr std::string_view kOnComment = "brezlin:on";

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) + 1 - begin);
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A start or end tag as the tokenizer reads it, from its name on.
struct ScannedTag {
  std::size_t name_end = 0;
  std::size_t end = std::string_view::npos;  // just after its ">"; npos when the input ends first
  std::size_t attributes = 0;
  bool self_closing = false;
};

// Reads the tag whose name starts at `name` (just after "<" or "</").
// What ends a run of a tag's bytes, per byte: a name ends at a space, "/"
// or ">", an attribute's name also at "=", an unquoted value at a space or
// ">". A table, since the estimate reads every tag of a page this way.
enum TagStop : unsigned char { kEndsName = 1, kEndsAttributeName = 2, kEndsValue = 4 };
constexpr std::array<unsigned char, 256> kTagStops = [] {
  std::array<unsigned char, 256> stops{};
  for (const char c : {' ', '\t', '\n', '\r', '\f', '>'}) {
    stops[static_cast<unsigned char>(c)] = kEndsName | kEndsAttributeName | kEndsValue;
  }
  stops['/'] = kEndsName | kEndsAttributeName;
  stops['='] = kEndsAttributeName;
  return stops;
}();

bool Stops(char c, TagStop stop) { return (kTagStops[static_cast<unsigned char>(c)] & stop) != 0; }

ScannedTag ScanTag(std::string_view html, std::size_t name) {
  ScannedTag tag;
  const std::size_t size = html.size();
  std::size_t i = name;
  while (i < size && !Stops(html[i], kEndsName)) ++i;
  tag.name_end = i;
  while (i < size && html[i] != '>') {
    const char c = html[i];
    tag.self_closing = c == '/';
    if (IsHtmlSpace(c) || c == '/') {
      ++i;
      continue;
    }
    // An attribute: its name (which may start with "="), then maybe a value.
    ++tag.attributes;
    ++i;
    while (i < size && !Stops(html[i], kEndsAttributeName)) ++i;
    std::size_t j = i;
    while (j < size && IsHtmlSpace(html[j])) ++j;
    if (j == size || html[j] != '=') {
      i = j;
      continue;
    }
    ++j;
    while (j < size && IsHtmlSpace(html[j])) ++j;
    if (j < size && (html[j] == '"' || html[j] == '\'')) {
      const std::size_t close = html.find(html[j], j + 1);
      if (close == std::string_view::npos) return tag;
      i = close + 1;
    } else {
      while (j < size && !Stops(html[j], kEndsValue)) ++j;
      i = j;
    }
  }
  if (i < size) tag.end = i + 1;
  return tag;
}

// Where the tag at html[at] == '<' ends, if a tag starts there in text
// that may hold markup: "<" and a letter, or "</" and a letter.
std::optional<std::size_t> TagAt(std::string_view html, std::size_t at) {
  std::size_t name = at + 1;
  if (name < html.size() && html[name] == '/') ++name;
  if (name >= html.size() || !IsAsciiLetter(html[name])) return std::nullopt;
  const ScannedTag tag = ScanTag(html, name);
  if (tag.end == std::string_view::npos) return std::nullopt;
  return tag.end;
}

// Matches decoded text to the source it came from, piece by piece. Gumbo
// gives the decoded text and the source of a whole node, but not where each
// reference or line break was; so we walk both and let the text tell us how
// much source each reference took.
class Aligner {
 public:
  Aligner(std::string_view source, std::string_view text, bool references, bool markup,
          MappedText& out)
      : source_(source), text_(text), references_(references), markup_(markup), out_(out) {}

  // Tags in the source that the parser ignored inside the text ("</body>",
  // a stray "</span>", a second "<body>"): their text offsets and source.
  struct Cut {
    std::size_t text;
    ByteRange source;
  };
  std::vector<Cut> cuts;

  bool Run() {
    out_.anchors.push_back({0, out_.source.begin});
    while (i_ < source_.size() && (j_ < text_.size() || source_[i_] == '<')) {
      if (!Step()) return false;
    }
    return i_ == source_.size() && j_ == text_.size();
  }

 private:
  bool Step() {
    if (const std::size_t plain = PlainRun(); plain > 0) return Copy(plain);
    const char c = source_[i_];
    // Where text may hold markup, "<" and a letter is always a tag: one the
    // parser ignored without ending the text node.
    if (c == '<' && markup_) {
      if (const auto end = TagAt(source_, i_)) {
        cuts.push_back({j_, {out_.source.begin + i_, out_.source.begin + *end}});
        return Piece(*end - i_, 0);
      }
    }
    if (j_ == text_.size()) return false;
    if (c == '\r') {
      if (text_[j_] != '\n') return false;
      return Piece(i_ + 1 < source_.size() && source_[i_ + 1] == '\n' ? 2 : 1, 1);
    }
    if (c == '&' && references_) return Reference();
    if (c == '\0') {
      if (text_.substr(j_).starts_with("\xEF\xBF\xBD")) return Piece(1, 3);
      if (text_[j_] == '\0') return Copy(1);
      return Piece(1, 0);  // dropped, as in body text
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const DecodedCodePoint decoded = DecodeUtf8(source_.substr(i_));
      if (decoded.well_formed && text_.substr(j_).starts_with(source_.substr(i_, decoded.length))) {
        return Copy(decoded.length);
      }
      if (text_.substr(j_).starts_with("\xEF\xBF\xBD")) return Piece(decoded.length, 3);
      return false;
    }
    if (text_[j_] != c) return false;
    return Copy(1);
  }

  // How many bytes from here the text holds as the source does, none of
  // them one that Step() reads otherwise: most text is copied a run at a time.
  [[nodiscard]] std::size_t PlainRun() const {
    const std::size_t limit = std::min(source_.size() - i_, text_.size() - j_);
    const unsigned char stops =
        kAlwaysStops | (references_ ? kStopsReferences : 0) | (markup_ ? kStopsMarkup : 0);
    std::size_t length = 0;
    while (length < limit) {
      const char c = source_[i_ + length];
      if ((kStops[static_cast<unsigned char>(c)] & stops) != 0 || text_[j_ + length] != c) break;
      ++length;
    }
    return length;
  }

  // Which bytes end a plain run: always, where references are read, where markup is.
  static constexpr unsigned char kAlwaysStops = 1;
  static constexpr unsigned char kStopsReferences = 2;
  static constexpr unsigned char kStopsMarkup = 4;
  static constexpr std::array<unsigned char, 256> kStops = [] {
    std::array<unsigned char, 256> stops{};
    for (std::size_t c = 0x80; c < 256; ++c) stops[c] = kAlwaysStops;
    stops['\r'] = stops['\0'] = kAlwaysStops;
    stops['&'] = kStopsReferences;
    stops['<'] = kStopsMarkup;
    return stops;
  }();

  bool Copy(std::size_t length) {
    i_ += length;
    j_ += length;
    return true;
  }

  bool Piece(std::size_t source_length, std::size_t text_length) {
    i_ += source_length;
    j_ += text_length;
    out_.anchors.push_back({j_, out_.source.begin + i_});
    return true;
  }

  // True when what follows a piece of `source_length` source bytes and
  // `text_length` text bytes agrees for a while.
  bool Resumes(std::size_t source_length, std::size_t text_length) const {
    std::size_t i = i_ + source_length;
    std::size_t j = j_ + text_length;
    if (i > source_.size() || j > text_.size()) return false;
    for (int steps = 0; steps < 16; ++steps, ++i, ++j) {
      if (i == source_.size()) return j == text_.size();
      const char c = source_[i];
      if (c == '&' || c == '\r' || c == '\0' || static_cast<unsigned char>(c) >= 0x80 ||
          (c == '<' && markup_)) {
        return true;
      }
      if (j == text_.size() || text_[j] != c) return false;
    }
    return true;
  }

  std::size_t CodePointLength(std::size_t j) const {
    return j < text_.size() ? DecodeUtf8(text_.substr(j)).length : 0;
  }

  bool Reference() {
    std::size_t end = i_ + 1;
    if (end < source_.size() && source_[end] == '#') {
      ++end;
      const bool hex = end < source_.size() && (source_[end] == 'x' || source_[end] == 'X');
      if (hex) ++end;
      const std::size_t digits = end;
      while (end < source_.size() &&
             (hex ? std::isxdigit(static_cast<unsigned char>(source_[end])) != 0
                  : (source_[end] >= '0' && source_[end] <= '9'))) {
        ++end;
      }
      if (end > digits) {
        if (end < source_.size() && source_[end] == ';') ++end;
        const std::size_t one = CodePointLength(j_);
        if (one > 0 && Resumes(end - i_, one)) return Piece(end - i_, one);
      }
      return Literal();
    }
    while (end < source_.size() && IsAsciiAlnum(source_[end])) ++end;
    if (end == i_ + 1) return Literal();
    const bool semicolon = end < source_.size() && source_[end] == ';';
    const std::size_t one = CodePointLength(j_);
    const std::size_t two = one + CodePointLength(j_ + one);
    if (semicolon) {
      for (const std::size_t length : {one, two}) {
        if (length > 0 && Resumes(end + 1 - i_, length)) return Piece(end + 1 - i_, length);
      }
    }
    if (text_[j_] == '&' && Resumes(1, 1)) return Copy(1);
    // A legacy reference without ";" may be a prefix of the name ("&copyx");
    // all of them stand for one code point.
    for (std::size_t name_end = end; name_end > i_ + 2; --name_end) {
      if (one > 0 && Resumes(name_end - i_, one)) return Piece(name_end - i_, one);
    }
    return false;
  }

  bool Literal() {
    if (text_[j_] != '&') return false;
    return Copy(1);
  }

  std::string_view source_;
  std::string_view text_;
  bool references_;
  bool markup_;
  MappedText& out_;
  std::size_t i_ = 0;
  std::size_t j_ = 0;
};

// `text`, decoded by the parser from the bytes of `source`, mapped to them.
// Where text may hold `markup`, tags the parser ignored inside it cut it:
// one piece for each stretch of source between them, so a splice never
// takes such a tag (a second <body> adds its attributes to the body). The
// pieces replace those in `pieces`, whose buffer a caller reuses.
void MapPieces(std::string_view bytes, ByteRange source, std::string_view text, bool references,
               bool markup, std::vector<MappedText>& pieces) {
  pieces.clear();
  MappedText mapped;
  mapped.text = std::string(text);
  mapped.source = source;
  const std::string_view original = bytes.substr(source.begin, source.size());
  std::vector<Aligner::Cut> cuts;
  const auto aligned = [&](std::string_view from) {
    Aligner aligner(from, text, references, markup, mapped);
    if (!aligner.Run()) return false;
    cuts = std::move(aligner.cuts);
    return true;
  };
  bool exact = aligned(original);
  if (!exact) {
    // <pre>, <listing> and <textarea> drop a newline right after their start tag.
    mapped.anchors.clear();
    for (const std::string_view newline : {"\r\n", "\n", "\r"}) {
      if (!original.starts_with(newline)) continue;
      mapped.source.begin += newline.size();
      exact = aligned(original.substr(newline.size()));
      if (!exact) {
        mapped.source.begin = source.begin;
        mapped.anchors.clear();
      }
      break;
    }
  }
  if (!exact) {
    mapped.exact = false;
    mapped.anchors = {{0, source.begin}, {text.size(), source.end}};
    pieces.push_back(std::move(mapped));
    return;
  }
  if (cuts.empty()) {
    pieces.push_back(std::move(mapped));
    return;
  }
  std::size_t text_begin = 0;
  std::size_t source_begin = mapped.source.begin;
  const auto piece = [&](std::size_t text_end, std::size_t source_end) {
    if (text_end > text_begin) {
      MappedText one;
      one.text = mapped.text.substr(text_begin, text_end - text_begin);
      one.source = {source_begin, source_end};
      one.anchors.push_back({0, source_begin});
      for (const MappedText::Anchor& anchor : mapped.anchors) {
        if (anchor.text > text_begin && anchor.text < text_end) {
          one.anchors.push_back({anchor.text - text_begin, anchor.source});
        }
      }
      // Its end is the tag's start, though a reference may end right before it.
      one.anchors.push_back({text_end - text_begin, source_end});
      pieces.push_back(std::move(one));
    }
  };
  for (const Aligner::Cut& cut : cuts) {
    piece(cut.text, cut.source.begin);
    text_begin = cut.text;
    source_begin = cut.source.end;
  }
  piece(mapped.text.size(), mapped.source.end);
}

MappedText Map(std::string_view bytes, ByteRange source, std::string_view text, bool references) {
  std::vector<MappedText> pieces;
  MapPieces(bytes, source, text, references, /*markup=*/false, pieces);
  return std::move(pieces.front());
}

enum class Role {
  kInline,  // text on either side may be one stretch
  kBreak,   // ends a stretch
};

Role RoleOf(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_B:
    case GUMBO_TAG_I:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_A:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_ABBR:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_VAR:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_MARK:
    case GUMBO_TAG_S:
    case GUMBO_TAG_U:
    case GUMBO_TAG_Q:
    case GUMBO_TAG_CITE:
    case GUMBO_TAG_DFN:
    case GUMBO_TAG_TIME:
    case GUMBO_TAG_DATA:
    case GUMBO_TAG_BDI:
    case GUMBO_TAG_BDO:
    case GUMBO_TAG_WBR:
      return Role::kInline;
    default:
      return Role::kBreak;
  }
}

std::optional<LeftAloneKind> LeftAloneKindOf(const GumboElement& element) {
  if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return LeftAloneKind::kForeign;
  switch (element.tag) {
    case GUMBO_TAG_SCRIPT:
      return LeftAloneKind::kScript;
    case GUMBO_TAG_STYLE:
      return LeftAloneKind::kStyle;
    case GUMBO_TAG_TITLE:
      return LeftAloneKind::kTitle;
    case GUMBO_TAG_TEXTAREA:
      return LeftAloneKind::kTextarea;
    case GUMBO_TAG_TEMPLATE:
      return LeftAloneKind::kTemplate;
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_PLAINTEXT:
      return LeftAloneKind::kRawText;
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_OPTGROUP:
      return LeftAloneKind::kOption;
    case GUMBO_TAG_NOSCRIPT:
      return LeftAloneKind::kNoscript;
    default:
      return std::nullopt;
  }
}

// Whether references in the text of `kind` are decoded.
bool DecodesReferences(LeftAloneKind kind) {
  switch (kind) {
    case LeftAloneKind::kScript:
    case LeftAloneKind::kStyle:
    case LeftAloneKind::kRawText:
    case LeftAloneKind::kComment:
      return false;
    default:
      return true;
  }
}

// Whether the source of text in `kind` may hold tags the parser reads.
bool HoldsMarkup(LeftAloneKind kind) {
  switch (kind) {
    case LeftAloneKind::kTemplate:
    case LeftAloneKind::kOption:
    case LeftAloneKind::kForeign:
    case LeftAloneKind::kNoscript:
      return true;
    default:
      return false;
  }
}

class Walker {
 public:
  Walker(std::string_view bytes, std::size_t skipped, Page& page)
      : bytes_(bytes), skipped_(skipped), page_(page) {}

  void Walk(const GumboNode* root) {
    // An explicit stack: documents may nest elements far deeper than the call stack allows.
    struct Frame {
      const GumboNode* node;
      bool leaving;
    };
    std::vector<Frame> stack{{root, false}};
    while (!stack.empty()) {
      const Frame frame = stack.back();
      stack.pop_back();
      if (frame.leaving) {
        Leave(frame.node);
        continue;
      }
      if (!Enter(frame.node)) continue;
      stack.push_back({frame.node, true});
      const GumboVector& children = frame.node->v.element.children;
      for (unsigned int k = children.length; k-- > 0;) {
        stack.push_back({static_cast<const GumboNode*>(children.data[k]), false});
      }
    }
    if (off_begin_) page_.opt_outs.push_back({*off_begin_, bytes_.size()});
  }

 private:
  // Offset into bytes_ of a piece of gumbo's source, or nullopt when the
  // piece is not from the source (inserted by the parser).
  std::optional<ByteRange> RangeOf(const GumboStringPiece& piece) const {
    if (piece.data == nullptr || piece.length == 0) return std::nullopt;
    const char* begin = bytes_.data() + skipped_;
    if (piece.data < begin || piece.data + piece.length > bytes_.data() + bytes_.size()) {
      return std::nullopt;
    }
    const auto offset = static_cast<std::size_t>(piece.data - bytes_.data());
    return ByteRange{offset, offset + piece.length};
  }

  // Where the element's source ends: after its end tag, or where the next
  // token began when the end tag was implied.
  ByteRange ElementRange(const GumboElement& element) const {
    const auto start = RangeOf(element.original_tag);
    const auto end = RangeOf(element.original_end_tag);
    ByteRange range;
    range.begin = start ? start->begin
                        : std::min<std::size_t>(element.start_pos.offset + skipped_, bytes_.size());
    range.end = end ? end->end
                    : std::min<std::size_t>(
                          std::max<std::size_t>(element.end_pos.offset + skipped_, range.begin),
                          bytes_.size());
    if (start) range.end = std::max(range.end, start->end);
    return range;
  }

  bool Enter(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT:
        return true;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        return EnterElement(node);
      case GUMBO_NODE_COMMENT:
        Comment(node->v.text);
        return false;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        Text(node->v.text, node->type == GUMBO_NODE_CDATA);
        return false;
    }
    return false;
  }

  void Leave(const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& element = node->v.element;
    if (place_owner_ == node) place_owner_ = nullptr;
    if (decoy_ == node) {
      decoy_ = nullptr;
    } else if (Breaks(element)) {
      break_pending_ = true;
    }
    parents_.pop_back();
  }

  bool EnterElement(const GumboNode* node) {
    const GumboElement& element = node->v.element;
    const ByteRange range = ElementRange(element);
    if (element.tag == GUMBO_TAG_META && node->parent != nullptr &&
        node->parent->type == GUMBO_NODE_ELEMENT && node->parent->v.element.tag == GUMBO_TAG_HEAD) {
      Policy(element);
    }
    for (unsigned int k = 0; k < element.attributes.length; ++k) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[k]);
      if (std::string_view(attribute->name) == kSkipAttribute) {
        if (!off_begin_) page_.opt_outs.push_back(range);
        break_pending_ = true;
        return false;
      }
    }
    if (element.tag == GUMBO_TAG_SCRIPT && !first_script_) {
      if (const auto start_tag = RangeOf(element.original_tag)) first_script_ = start_tag->begin;
    }
    if (element.tag == GUMBO_TAG_HEAD) head_ = node;
    if (element.tag == GUMBO_TAG_BODY) body_ = node;
    if (element.tag == GUMBO_TAG_HTML) html_ = node;

    // Implied, reconstructed or moved elements: their tags are not where the tree has them.
    constexpr unsigned kNotAsWritten =
        GUMBO_INSERTION_BY_PARSER | GUMBO_INSERTION_IMPLIED |
        GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED |
        GUMBO_INSERTION_ADOPTION_AGENCY_MOVED | GUMBO_INSERTION_FOSTER_PARENTED;
    const bool as_written =
        RangeOf(element.original_tag) && (node->parse_flags & kNotAsWritten) == 0;
    if (as_written) MarkMovedText(range.begin);
    if (decoy_ == nullptr && as_written && IsDecoy(element)) {
      // Our own decoy: its text is recorded as such, and the stretch goes on.
      decoy_ = node;
      parents_.push_back(next_element_++);
      return true;
    }
    if (!as_written && element.tag != GUMBO_TAG_HTML && element.tag != GUMBO_TAG_HEAD &&
        element.tag != GUMBO_TAG_BODY) {
      page_.unbalanced.push_back(range);
    }

    if (Breaks(element)) break_pending_ = true;
    constexpr unsigned kCopied =
        GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
    if (!off_begin_ && (node->parse_flags & kCopied) == 0) Attributes(element);
    // Also inside an opt-out: the place may go on past its end.
    if (place_owner_ == nullptr) {
      if (const auto kind = LeftAloneKindOf(element)) {
        page_.left_alone.push_back({*kind, {}, range, {}});
        place_owner_ = node;
        place_index_ = page_.left_alone.size() - 1;
      }
    }
    parents_.push_back(next_element_++);
    return true;
  }

  // A policy a meta in the head gives the page.
  void Policy(const GumboElement& element) {
    const GumboAttribute* equiv = gumbo_get_attribute(&element.attributes, "http-equiv");
    const GumboAttribute* content = gumbo_get_attribute(&element.attributes, "content");
    if (equiv != nullptr && content != nullptr &&
        EqualsIgnoringCase(equiv->value, "content-security-policy")) {
      page_.content_security_policies.emplace_back(content->value);
    }
  }

  // Where the value of an attribute whose name ends at `name_end` starts:
  // after "=" and the white space around it; none without "=".
  [[nodiscard]] std::optional<std::size_t> ValueStart(std::size_t name_end) const {
    const auto skip_space = [&](std::size_t at) {
      while (at < bytes_.size() && IsHtmlSpace(bytes_[at])) ++at;
      return at;
    };
    const std::size_t equals = skip_space(name_end);
    if (equals >= bytes_.size() || bytes_[equals] != '=') return std::nullopt;
    return skip_space(equals + 1);
  }

  void Attributes(const GumboElement& element) {
    const bool link = element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                      (element.tag == GUMBO_TAG_A || element.tag == GUMBO_TAG_AREA);
    const auto start_tag = RangeOf(element.original_tag);
    for (unsigned int k = 0; k < element.attributes.length; ++k) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[k]);
      const std::string_view name = attribute->name;
      const std::string_view value = attribute->value;
      const auto name_range = RangeOf(attribute->original_name);
      if (!name_range || !start_tag) continue;
      // The value without its quotes; an attribute without a value is empty.
      ByteRange value_range{name_range->end, name_range->end};
      ByteRange whole = *name_range;
      const std::optional<std::size_t> begin = ValueStart(name_range->end);
      const char first = begin && *begin < bytes_.size() ? bytes_[*begin] : '\0';
      if (!begin) {
        // No value: gumbo's range of it, if any, is empty after the name.
        if (const auto original = RangeOf(attribute->original_value)) {
          whole.end = original->end;
          value_range = *original;
        }
      } else if (first == '"' || first == '\'') {
        // Gumbo's own range of a value misses a character reference that
        // opens it, so the value is found here as the tokenizer reads it.
        const std::size_t close = bytes_.find(first, *begin + 1);
        value_range = {*begin + 1, close == std::string_view::npos ? bytes_.size() : close};
        whole.end = close == std::string_view::npos ? bytes_.size() : close + 1;
      } else {
        std::size_t end = *begin;
        while (end < bytes_.size() && !IsHtmlSpace(bytes_[end]) && bytes_[end] != '>') ++end;
        value_range = {*begin, end};
        whole.end = end;
      }
      // A reconstructed link repeats the attributes of the one it copies.
      // Not the last link's alone: text moved out of a table can bring a
      // later link before an earlier one in the tree.
      if (link && name == "href" && !seen_href_ && link_hrefs_.insert(whole.begin).second) {
        seen_href_ = true;
        Link found;
        found.tag = element.tag == GUMBO_TAG_A ? "a" : "area";
        found.href = Map(bytes_, value_range, value, true);
        found.href_attribute = whole;
        found.start_tag_end = start_tag->end;
        if (const auto end_tag = RangeOf(element.original_end_tag)) {
          found.after_end_tag = end_tag->end;
        }
        if (place_owner_ != nullptr) found.left_alone = place_index_;
        page_.links.push_back(std::move(found));
        continue;
      }
      if (value.find('@') == std::string_view::npos && value.find('%') == std::string_view::npos) {
        continue;
      }
      LeftAlonePlace place{LeftAloneKind::kAttribute,
                           std::string(bytes_.substr(name_range->begin, name_range->size())),
                           whole,
                           {}};
      place.texts.push_back(Map(bytes_, value_range, value, true));
      page_.left_alone.push_back(std::move(place));
    }
    seen_href_ = false;
  }

  void Comment(const GumboText& comment) {
    const auto range = RangeOf(comment.original_text);
    if (!range) return;
    const std::string_view content = Trim(comment.text);
    if (content == kOffComment) {
      if (!off_begin_) off_begin_ = range->begin;
      break_pending_ = true;
      return;
    }
    if (content == kOnComment) {
      if (off_begin_) page_.opt_outs.push_back({*off_begin_, range->end});
      off_begin_.reset();
      break_pending_ = true;
      return;
    }
    if (off_begin_) return;
    // Browsers show the text on either side of a comment as one, so it does
    // not end a stretch.
    // The text between "<!--" and "-->"; "<!x>" and "<?x>" are comments too.
    const std::string_view original = bytes_.substr(range->begin, range->size());
    std::size_t begin = range->begin + 1;
    if (original.starts_with("<!--")) {
      begin = range->begin + 4;
    } else if (original.starts_with("<!") || original.starts_with("</")) {
      begin = range->begin + 2;
    }
    std::size_t end = range->end;
    for (const std::string_view close : {"--!>", "-->", ">"}) {
      if (original.ends_with(close) && end - close.size() >= begin) {
        end -= close.size();
        break;
      }
    }
    LeftAlonePlace place{LeftAloneKind::kComment, {}, *range, {}};
    place.texts.push_back(Map(bytes_, {begin, end}, comment.text, false));
    page_.left_alone.push_back(std::move(place));
  }

  void Text(const GumboText& text, bool cdata) {
    if (off_begin_) return;
    auto range = RangeOf(text.original_text);
    if (!range) return;
    std::string_view decoded = text.text;
    if (cdata) {
      // "<![CDATA[" ... "]]>" around the text, in foreign content.
      const std::string_view original = bytes_.substr(range->begin, range->size());
      if (original.starts_with("<![CDATA[")) range->begin += 9;
      if (original.ends_with("]]>")) range->end -= 3;
      range->end = std::max(range->begin, range->end);
    }
    if (place_owner_ != nullptr) {
      LeftAlonePlace& place = page_.left_alone[place_index_];
      MapPieces(bytes_, *range, decoded, cdata || DecodesReferences(place.kind),
                !cdata && HoldsMarkup(place.kind), pieces_);
      for (MappedText& piece : pieces_) {
        place.texts.push_back(std::move(piece));
      }
      return;
    }
    if (break_pending_) {
      ++stretch_;
      break_pending_ = false;
    }
    MapPieces(bytes_, *range, decoded, !cdata, !cdata, pieces_);
    for (MappedText& piece : pieces_) {
      page_.runs.push_back(
          {std::move(piece), stretch_, parents_.empty() ? 0 : parents_.back(), decoy_ != nullptr});
    }
  }

  // True for the HTML element of ours called `ours` (a custom element's name).
  static bool IsOurs(const GumboElement& element, std::string_view ours) {
    if (element.tag != GUMBO_TAG_UNKNOWN || element.tag_namespace != GUMBO_NAMESPACE_HTML) {
      return false;
    }
    GumboStringPiece name = element.original_tag;
    gumbo_tag_from_original_text(&name);
    return EqualsIgnoringCase(std::string_view(name.data, name.length), ours);
  }

  // True for the decoy elements that protect writes.
  static bool IsDecoy(const GumboElement& element) { return IsOurs(element, kDecoyElement); }

  // Whether the element ends a stretch of text; the element that holds a
  // revealed address is inline, as its button is.
  static bool Breaks(const GumboElement& element) {
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return true;
    return RoleOf(element.tag) == Role::kBreak && !IsOurs(element, kRevealElement);
  }

  // The parser puts text that stands directly in a table before the table:
  // the runs just recorded whose source comes after a start tag that the tree
  // only now reaches were moved.
  void MarkMovedText(std::size_t start_tag) {
    for (auto run = page_.runs.rbegin(); run != page_.runs.rend() && !run->moved; ++run) {
      if (run->text.source.begin < start_tag) break;
      run->moved = true;
    }
  }

 public:
  // Where a script element can go so that the parser puts it into the head
  // ahead of every script of the page.
  std::size_t HeadInsertion() const {
    const std::size_t in_head = HeadEnd();
    return first_script_ ? std::min(*first_script_, in_head) : in_head;
  }

 private:
  // Where a script element can go so that the parser puts it into the head.
  std::size_t HeadEnd() const {
    if (head_ != nullptr) {
      const GumboElement& head = head_->v.element;
      if (const auto end_tag = RangeOf(head.original_end_tag)) return end_tag->begin;
      if (const auto start_tag = RangeOf(head.original_tag)) return start_tag->end;
      // An implied head: after the last thing it holds that is in the source.
      std::optional<std::size_t> after;
      for (unsigned int k = 0; k < head.children.length; ++k) {
        const auto* child = static_cast<const GumboNode*>(head.children.data[k]);
        if (child->type == GUMBO_NODE_ELEMENT && RangeOf(child->v.element.original_tag)) {
          after = ElementRange(child->v.element).end;
        } else if (child->type != GUMBO_NODE_ELEMENT) {
          if (const auto range = RangeOf(child->v.text.original_text)) after = range->end;
        }
      }
      if (after) return *after;
    }
    if (body_ != nullptr) {
      const GumboElement& body = body_->v.element;
      if (const auto start_tag = RangeOf(body.original_tag)) return start_tag->begin;
      // Before white space that opens the body (after a tag it drops, such
      // as a stray <td>), not between it and the text it runs into.
      std::optional<std::size_t> space;
      const auto before_space = [&space](std::size_t at) {
        return space && *space < at ? *space : at;
      };
      for (unsigned int k = 0; k < body.children.length; ++k) {
        const auto* child = static_cast<const GumboNode*>(body.children.data[k]);
        if (child->type == GUMBO_NODE_WHITESPACE) {
          if (!space) {
            if (const auto range = RangeOf(child->v.text.original_text)) space = range->begin;
          }
          continue;
        }
        if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) {
          if (const auto start_tag = RangeOf(child->v.element.original_tag)) {
            return before_space(start_tag->begin);
          }
        } else if (const auto range = RangeOf(child->v.text.original_text)) {
          return before_space(range->begin);
        }
      }
    }
    if (html_ != nullptr) {
      if (const auto start_tag = RangeOf(html_->v.element.original_tag)) return start_tag->end;
    }
    return PositionAfterDoctype(bytes_, skipped_);
  }

 private:
  std::string_view bytes_;
  std::size_t skipped_;
  Page& page_;
  std::vector<MappedText> pieces_;  // MapPieces()'s, reused
  std::optional<std::size_t> off_begin_;
  const GumboNode* place_owner_ = nullptr;
  const GumboNode* decoy_ = nullptr;
  std::optional<std::size_t> first_script_;
  std::size_t place_index_ = 0;
  bool break_pending_ = false;
  bool seen_href_ = false;
  std::unordered_set<std::size_t> link_hrefs_;  // where each link's href starts
  std::size_t stretch_ = 0;
  std::size_t next_element_ = 1;
  std::vector<std::size_t> parents_;
  const GumboNode* head_ = nullptr;
  const GumboNode* body_ = nullptr;
  const GumboNode* html_ = nullptr;
};

// NestingEstimate
//
// How deep the parser will nest elements, told from the tags alone in one
// pass that builds nothing. Gumbo checks scope by walking its stack of open
// elements, so its time grows with the square of the depth; a page deeper
// than browsers build (Chromium stops nesting at 512) is refused before
// gumbo sees it. The estimate closes what HTML closes without an end tag
// (p, li, td, option, ...), drops what the parser drops (a td outside a
// table, a second form) and keeps the rest open, so that real pages come out
// about as deep as their tree and a hostile one does not come out shallow.
class NestingEstimate {
 public:
  explicit NestingEstimate(std::size_t limit) : limit_(limit) {}

  // Whether gumbo picks an insertion mode by an open element of this name.
  static bool NamesMode(GumboTag tag) { return Has(tag, kNamesMode); }

  // Why the parser should not see `html`: it nests elements deeper than
  // the limit somewhere, or an element has more than kMaxAttributes
  // attributes. Empty when neither.
  std::string Refusal(std::string_view html) {
    html_ = html;
    std::size_t at = 0;
    while (!too_deep_ && !too_many_attributes_ && !misread_ && at < html_.size()) {
      at = html_.find('<', at);
      if (at == std::string_view::npos) break;
      at = Markup(at);
    }
    if (too_deep_) return "nested too deep";
    if (misread_) return std::string(kMisreadForeignName);
    if (too_many_attributes_) return std::string(kTooManyAttributes);
    return {};
  }

 private:
  enum Trait : unsigned {
    kVoid = 1u << 0,         // never has content: br, img, ...
    kSpecial = 1u << 1,      // "special" in HTML's tree construction
    kScope = 1u << 2,        // ends the default scope: td, table, object, ...
    kClosesP = 1u << 3,      // its start tag closes an open p
    kRawText = 1u << 4,      // its content is text up to its end tag
    kFormatting = 1u << 5,   // b, i, a, font, ...: closed by the adoption agency
    kBreaksOut = 1u << 6,    // its start tag ends SVG or MathML
    kIntegration = 1u << 7,  // inside SVG or MathML, holds HTML again
    kTablePart = 1u << 8,    // only inside a table
    kNamesMode = 1u << 9,    // gumbo picks an insertion mode by this name
  };

  static constexpr std::size_t kTags = GUMBO_TAG_LAST + 1;

  static constexpr std::array<unsigned, kTags> kTraits = [] {
    std::array<unsigned, kTags> traits{};
    const auto mark = [&traits](unsigned trait, std::initializer_list<GumboTag> tags) {
      for (const GumboTag tag : tags) traits[tag] |= trait;
    };
    mark(kVoid, {GUMBO_TAG_AREA,    GUMBO_TAG_BASE,   GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
                 GUMBO_TAG_BR,      GUMBO_TAG_COL,    GUMBO_TAG_EMBED,    GUMBO_TAG_FRAME,
                 GUMBO_TAG_HR,      GUMBO_TAG_IMAGE,  GUMBO_TAG_IMG,      GUMBO_TAG_INPUT,
                 GUMBO_TAG_ISINDEX, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK,     GUMBO_TAG_MENUITEM,
                 GUMBO_TAG_META,    GUMBO_TAG_PARAM,  GUMBO_TAG_SOURCE,   GUMBO_TAG_TRACK,
                 GUMBO_TAG_WBR});
    mark(kSpecial, {GUMBO_TAG_ADDRESS,
                    GUMBO_TAG_APPLET,
                    GUMBO_TAG_AREA,
                    GUMBO_TAG_ARTICLE,
                    GUMBO_TAG_ASIDE,
                    GUMBO_TAG_BASE,
                    GUMBO_TAG_BASEFONT,
                    GUMBO_TAG_BGSOUND,
                    GUMBO_TAG_BLOCKQUOTE,
                    GUMBO_TAG_BODY,
                    GUMBO_TAG_BR,
                    GUMBO_TAG_BUTTON,
                    GUMBO_TAG_CAPTION,
                    GUMBO_TAG_CENTER,
                    GUMBO_TAG_COL,
                    GUMBO_TAG_COLGROUP,
                    GUMBO_TAG_DD,
                    GUMBO_TAG_DETAILS,
                    GUMBO_TAG_DIR,
                    GUMBO_TAG_DIV,
                    GUMBO_TAG_DL,
                    GUMBO_TAG_DT,
                    GUMBO_TAG_EMBED,
                    GUMBO_TAG_FIELDSET,
                    GUMBO_TAG_FIGCAPTION,
                    GUMBO_TAG_FIGURE,
                    GUMBO_TAG_FOOTER,
                    GUMBO_TAG_FORM,
                    GUMBO_TAG_FRAME,
                    GUMBO_TAG_FRAMESET,
                    GUMBO_TAG_H1,
                    GUMBO_TAG_H2,
                    GUMBO_TAG_H3,
                    GUMBO_TAG_H4,
                    GUMBO_TAG_H5,
                    GUMBO_TAG_H6,
                    GUMBO_TAG_HEAD,
                    GUMBO_TAG_HEADER,
                    GUMBO_TAG_HGROUP,
                    GUMBO_TAG_HR,
                    GUMBO_TAG_HTML,
                    GUMBO_TAG_IFRAME,
                    GUMBO_TAG_IMG,
                    GUMBO_TAG_INPUT,
                    GUMBO_TAG_KEYGEN,
                    GUMBO_TAG_LI,
                    GUMBO_TAG_LINK,
                    GUMBO_TAG_LISTING,
                    GUMBO_TAG_MAIN,
                    GUMBO_TAG_MARQUEE,
                    GUMBO_TAG_MENU,
                    GUMBO_TAG_META,
                    GUMBO_TAG_NAV,
                    GUMBO_TAG_NOEMBED,
                    GUMBO_TAG_NOFRAMES,
                    GUMBO_TAG_NOSCRIPT,
                    GUMBO_TAG_OBJECT,
                    GUMBO_TAG_OL,
                    GUMBO_TAG_P,
                    GUMBO_TAG_PARAM,
                    GUMBO_TAG_PLAINTEXT,
                    GUMBO_TAG_PRE,
                    GUMBO_TAG_SCRIPT,
                    GUMBO_TAG_SECTION,
                    GUMBO_TAG_SELECT,
                    GUMBO_TAG_SOURCE,
                    GUMBO_TAG_STYLE,
                    GUMBO_TAG_SUMMARY,
                    GUMBO_TAG_TABLE,
                    GUMBO_TAG_TBODY,
                    GUMBO_TAG_TD,
                    GUMBO_TAG_TEMPLATE,
                    GUMBO_TAG_TEXTAREA,
                    GUMBO_TAG_TFOOT,
                    GUMBO_TAG_TH,
                    GUMBO_TAG_THEAD,
                    GUMBO_TAG_TITLE,
                    GUMBO_TAG_TR,
                    GUMBO_TAG_TRACK,
                    GUMBO_TAG_UL,
                    GUMBO_TAG_WBR,
                    GUMBO_TAG_XMP,
                    GUMBO_TAG_MI,
                    GUMBO_TAG_MO,
                    GUMBO_TAG_MN,
                    GUMBO_TAG_MS,
                    GUMBO_TAG_MTEXT,
                    GUMBO_TAG_ANNOTATION_XML,
                    GUMBO_TAG_FOREIGNOBJECT,
                    GUMBO_TAG_DESC});
    mark(kScope,
         {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TD,
          GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE, GUMBO_TAG_MI,
          GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT, GUMBO_TAG_ANNOTATION_XML,
          GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC});
    mark(kClosesP,
         {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE,  GUMBO_TAG_ASIDE,      GUMBO_TAG_BLOCKQUOTE,
          GUMBO_TAG_CENTER,  GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,        GUMBO_TAG_DIV,
          GUMBO_TAG_DL,      GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
          GUMBO_TAG_FOOTER,  GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_MAIN,
          GUMBO_TAG_MENU,    GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,
          GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY,  GUMBO_TAG_UL,         GUMBO_TAG_H1,
          GUMBO_TAG_H2,      GUMBO_TAG_H3,       GUMBO_TAG_H4,         GUMBO_TAG_H5,
          GUMBO_TAG_H6,      GUMBO_TAG_PRE,      GUMBO_TAG_LISTING,    GUMBO_TAG_FORM,
          GUMBO_TAG_LI,      GUMBO_TAG_DD,       GUMBO_TAG_DT,         GUMBO_TAG_PLAINTEXT,
          GUMBO_TAG_TABLE,   GUMBO_TAG_HR,       GUMBO_TAG_XMP});
    mark(kRawText, {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME,
                    GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE});
    mark(kFormatting, {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM,
                       GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL,
                       GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
    mark(kBreaksOut, {GUMBO_TAG_B,       GUMBO_TAG_BIG,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,
                      GUMBO_TAG_BR,      GUMBO_TAG_CENTER, GUMBO_TAG_CODE,       GUMBO_TAG_DD,
                      GUMBO_TAG_DIV,     GUMBO_TAG_DL,     GUMBO_TAG_DT,         GUMBO_TAG_EM,
                      GUMBO_TAG_EMBED,   GUMBO_TAG_H1,     GUMBO_TAG_H2,         GUMBO_TAG_H3,
                      GUMBO_TAG_H4,      GUMBO_TAG_H5,     GUMBO_TAG_H6,         GUMBO_TAG_HEAD,
                      GUMBO_TAG_HR,      GUMBO_TAG_I,      GUMBO_TAG_IMG,        GUMBO_TAG_LI,
                      GUMBO_TAG_LISTING, GUMBO_TAG_MENU,   GUMBO_TAG_META,       GUMBO_TAG_NOBR,
                      GUMBO_TAG_OL,      GUMBO_TAG_P,      GUMBO_TAG_PRE,        GUMBO_TAG_RUBY,
                      GUMBO_TAG_S,       GUMBO_TAG_SMALL,  GUMBO_TAG_SPAN,       GUMBO_TAG_STRONG,
                      GUMBO_TAG_STRIKE,  GUMBO_TAG_SUB,    GUMBO_TAG_SUP,        GUMBO_TAG_TABLE,
                      GUMBO_TAG_TT,      GUMBO_TAG_U,      GUMBO_TAG_UL,         GUMBO_TAG_VAR,
                      GUMBO_TAG_FONT});
    mark(kIntegration,
         {GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE, GUMBO_TAG_MI, GUMBO_TAG_MO,
          GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT, GUMBO_TAG_ANNOTATION_XML});
    mark(kTablePart, {GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_COL, GUMBO_TAG_TBODY,
                      GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH});
    mark(kNamesMode, {GUMBO_TAG_SELECT, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_TR, GUMBO_TAG_TBODY,
                      GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP,
                      GUMBO_TAG_TEMPLATE, GUMBO_TAG_FRAMESET, GUMBO_TAG_HTML});
    return traits;
  }();

  static bool Has(GumboTag tag, unsigned trait) { return (kTraits[tag] & trait) != 0; }

  // One past the stack position of the last of `positions`; 0 for none. A
  // position after another is higher up the stack.
  static std::size_t Top(const std::vector<std::size_t>& positions) {
    return positions.empty() ? 0 : positions.back() + 1;
  }
  std::size_t Open(GumboTag tag) const { return Top(open_[tag]); }

  // Reads the markup at html_[at] == '<'; returns where reading goes on.
  std::size_t Markup(std::size_t at) {
    const std::string_view rest = html_.substr(at);
    if (rest.starts_with("<!--")) {
      // "<!-->" and "<!--->" are whole comments.
      for (const std::string_view short_end : {"<!-->", "<!--->"}) {
        if (rest.starts_with(short_end)) return at + short_end.size();
      }
      const std::size_t end = rest.find("--", 4);
      for (std::size_t dashes = end; dashes != std::string_view::npos;
           dashes = rest.find("--", dashes + 1)) {
        const std::string_view after = rest.substr(dashes + 2);
        if (after.starts_with('>')) return at + dashes + 3;
        if (after.starts_with("!>")) return at + dashes + 4;
      }
      return html_.size();
    }
    if (rest.starts_with("<![CDATA[") && InForeignContent()) return After(at, "]]>");
    if (rest.starts_with("<!") || rest.starts_with("<?")) return After(at + 2, ">");
    if (rest.starts_with("</")) {
      if (rest.size() > 2 && IsAsciiLetter(rest[2])) return Tag(at + 2, /*end_tag=*/true);
      return After(at + 2, ">");
    }
    if (rest.size() > 1 && IsAsciiLetter(rest[1])) return Tag(at + 1, /*end_tag=*/false);
    return at + 1;
  }

  // Just after the first `close` at or after `at`, or the end.
  std::size_t After(std::size_t at, std::string_view close) const {
    const std::size_t found = html_.find(close, at);
    return found == std::string_view::npos ? html_.size() : found + close.size();
  }

  // Reads the tag whose name starts at `name`; returns where reading goes on.
  std::size_t Tag(std::size_t name, bool end_tag) {
    const ScannedTag scanned = ScanTag(html_, name);
    const GumboTag tag = tag_names_.Of(html_.substr(name, scanned.name_end - name));
    // A tag the input ends in is dropped.
    if (scanned.end == std::string_view::npos) return html_.size();
    if (end_tag) {
      EndTag(tag);
      return scanned.end;
    }
    // The parser compares each attribute with those before it, and a second
    // <html> or <body> adds its attributes to the first.
    std::size_t attributes = scanned.attributes;
    if (tag == GUMBO_TAG_HTML) attributes = html_attributes_ += scanned.attributes;
    if (tag == GUMBO_TAG_BODY) attributes = body_attributes_ += scanned.attributes;
    too_many_attributes_ = too_many_attributes_ || attributes > kMaxAttributes;
    return StartTag(tag, scanned.self_closing, scanned.end);
  }

  bool InForeignContent() const {
    const std::size_t root = std::max(Open(GUMBO_TAG_SVG), Open(GUMBO_TAG_MATH));
    return root > 0 && root > Top(integration_);
  }

  std::size_t StartTag(GumboTag tag, bool self_closing, std::size_t after) {
    // Gumbo picks its insertion mode by an open element's name alone, so an
    // SVG or MathML element named like a table part, select or template can
    // send it into the mode of an element that is not open, and on to a
    // failed assertion: it aborts. Such names mean nothing there, so the
    // page is not given to it, even where an integration point would make
    // the element HTML, as this estimate may close SVG where gumbo does not.
    if (Has(tag, kNamesMode) && (Open(GUMBO_TAG_SVG) > 0 || Open(GUMBO_TAG_MATH) > 0)) {
      misread_ = true;
      return after;
    }
    if (InForeignContent()) {
      if (!Has(tag, kBreaksOut)) {
        if (!self_closing) Push(tag);
        return after;
      }
      PopTo(std::max(Open(GUMBO_TAG_SVG), Open(GUMBO_TAG_MATH)));
    }
    if (Has(tag, kClosesP)) CloseP();
    if (Has(tag, kVoid)) return after;
    // "<svg/>" and "<math/>" hold nothing: they close at once.
    if (self_closing && (tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH)) return after;
    // A select drops these: what follows them is markup still.
    if (Open(GUMBO_TAG_SELECT) > Open(GUMBO_TAG_TEMPLATE) &&
        (tag == GUMBO_TAG_TITLE || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_XMP ||
         tag == GUMBO_TAG_IFRAME || tag == GUMBO_TAG_NOEMBED || tag == GUMBO_TAG_NOFRAMES ||
         tag == GUMBO_TAG_PLAINTEXT)) {
      return after;
    }
    if (Has(tag, kTablePart)) {
      const std::size_t table = Open(GUMBO_TAG_TABLE);
      if (table == 0) return after;  // dropped outside a table
      std::size_t context = table;
      if (tag == GUMBO_TAG_TR) {
        context = std::max(
            {context, Open(GUMBO_TAG_TBODY), Open(GUMBO_TAG_THEAD), Open(GUMBO_TAG_TFOOT)});
      } else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
        context = std::max(context, Open(GUMBO_TAG_TR));
      }
      PopTo(context + 1);
      Push(tag);
      return after;
    }
    switch (tag) {
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_BODY:
        if (Open(tag) == 0) Push(tag);
        return after;
      case GUMBO_TAG_FORM:
        if (Open(tag) == 0) Push(tag);
        return after;
      case GUMBO_TAG_PLAINTEXT:
        Push(tag);
        return html_.size();  // the rest is text
      case GUMBO_TAG_LI:
        CloseItem(Open(GUMBO_TAG_LI));
        break;
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DT:
        CloseItem(std::max(Open(GUMBO_TAG_DD), Open(GUMBO_TAG_DT)));
        break;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        if (!stack_.empty() && stack_.back() >= GUMBO_TAG_H1 && stack_.back() <= GUMBO_TAG_H6) {
          Pop();
        }
        break;
      case GUMBO_TAG_OPTGROUP:
      case GUMBO_TAG_OPTION:
        if (!stack_.empty() && stack_.back() == GUMBO_TAG_OPTION) Pop();
        if (tag == GUMBO_TAG_OPTGROUP && !stack_.empty() && stack_.back() == GUMBO_TAG_OPTGROUP) {
          Pop();
        }
        break;
      case GUMBO_TAG_SELECT:
        // A select in a select ends it.
        if (const std::size_t open = Open(tag); open > 0) {
          PopTo(open);
          return after;
        }
        break;
      case GUMBO_TAG_BUTTON:
        if (const std::size_t open = Open(tag); open > Top(scopes_)) PopTo(open);
        break;
      case GUMBO_TAG_A:
      case GUMBO_TAG_NOBR:
        CloseFormatting(tag);
        break;
      default:
        break;
    }
    Push(tag);
    if (Has(tag, kRawText)) return RawTextEnd(after, tag);
    return after;
  }

  void EndTag(GumboTag tag) {
    const std::size_t open = Open(tag);
    if (open == 0) return;
    switch (tag) {
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_BODY:
        return;  // what follows still goes into the body
      case GUMBO_TAG_FORM:
        // Only the form itself leaves the stack.
        if (open == stack_.size()) Pop();
        return;
      case GUMBO_TAG_P:
        CloseP();
        return;
      default:
        break;
    }
    if (tag == GUMBO_TAG_TABLE || Has(tag, kTablePart)) {
      if (tag == GUMBO_TAG_TABLE || open > Open(GUMBO_TAG_TABLE)) PopTo(open);
      return;
    }
    if (Has(tag, kFormatting)) {
      CloseFormatting(tag);
      return;
    }
    if (open >= Top(scopes_)) PopTo(open);
  }

  // Where the text of a raw text element that starts at `from` ends: at its
  // end tag, or at the end of the input.
  std::size_t RawTextEnd(std::size_t from, GumboTag tag) const {
    const std::string_view name = gumbo_normalized_tagname(tag);
    for (std::size_t at = html_.find("</", from); at != std::string_view::npos;
         at = html_.find("</", at + 2)) {
      const std::size_t after = at + 2 + name.size();
      if (after <= html_.size() && EqualsIgnoringCase(html_.substr(at + 2, name.size()), name) &&
          (after == html_.size() || IsHtmlSpace(html_[after]) || html_[after] == '/' ||
           html_[after] == '>')) {
        return at;
      }
    }
    return html_.size();
  }

  // Closes an open p in button scope.
  void CloseP() {
    const std::size_t p = Open(GUMBO_TAG_P);
    if (p > std::max(Top(scopes_), Open(GUMBO_TAG_BUTTON))) PopTo(p);
  }

  // Closes the list item at `item` (one past its position), unless a special
  // element other than address, div and p stands above it.
  void CloseItem(std::size_t item) {
    if (item > 0 && item >= Top(stoppers_)) PopTo(item);
  }

  // The adoption agency, as far as depth goes: a formatting element in scope
  // closes with what stands above it, unless a block does.
  void CloseFormatting(GumboTag tag) {
    const std::size_t open = Open(tag);
    if (open > Top(scopes_) && open > Top(specials_)) PopTo(open);
  }

  void Push(GumboTag tag) {
    const std::size_t position = stack_.size();
    stack_.push_back(tag);
    open_[tag].push_back(position);
    if (Has(tag, kSpecial)) specials_.push_back(position);
    if (Has(tag, kSpecial) && tag != GUMBO_TAG_ADDRESS && tag != GUMBO_TAG_DIV &&
        tag != GUMBO_TAG_P) {
      stoppers_.push_back(position);
    }
    if (Has(tag, kScope)) scopes_.push_back(position);
    if (Has(tag, kIntegration)) integration_.push_back(position);
    too_deep_ = too_deep_ || stack_.size() > limit_;
  }

  void Pop() {
    const std::size_t position = stack_.size() - 1;
    open_[stack_.back()].pop_back();
    for (std::vector<std::size_t>* positions : {&specials_, &stoppers_, &scopes_, &integration_}) {
      if (!positions->empty() && positions->back() == position) positions->pop_back();
    }
    stack_.pop_back();
  }

  // Pops elements down to `top` (one past a position), that one included.
  void PopTo(std::size_t top) {
    while (top > 0 && stack_.size() >= top) Pop();
  }

  // gumbo_tagn_enum() remembered for short names: a page names a few dozen
  // tags over and over, and looking each one up again was a quarter of the
  // estimate's time.
  class TagNames {
   public:
    GumboTag Of(std::string_view name) {
      if (name.empty() || name.size() > 8) {
        return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
      }
      // Lower case, as gumbo compares: names that differ only in case are
      // one. The size stands above the letters (a name of 8 starts with a
      // letter there), so no two names share a key.
      std::uint64_t key = name.size();
      for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        key = key << 8 | c;
      }
      Entry& entry = entries_[(key * 0x9E3779B97F4A7C15u) >> 58];
      if (entry.key != key) {
        entry.key = key;
        entry.tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
      }
      return entry.tag;
    }

   private:
    struct Entry {
      std::uint64_t key = 0;  // no name has key 0: its size is above 0
      GumboTag tag = GUMBO_TAG_UNKNOWN;
    };
    std::array<Entry, 64> entries_{};
  };

  std::size_t limit_;
  std::string_view html_;
  TagNames tag_names_;
  bool too_deep_ = false;
  bool too_many_attributes_ = false;
  bool misread_ = false;
  std::size_t html_attributes_ = 0;
  std::size_t body_attributes_ = 0;
  std::vector<GumboTag> stack_;
  // Per tag, the positions where it is open, lowest first.
  std::array<std::vector<std::size_t>, kTags> open_;
  std::vector<std::size_t> specials_;
  std::vector<std::size_t> stoppers_;  // special elements but address, div and p
  std::vector<std::size_t> scopes_;
  std::vector<std::size_t> integration_;
};

// The memory of one parse: gumbo's small blocks come from large chunks, and
// a block it frees is kept for the next of its size class, since it
// reallocates every buffer that grows; larger blocks are its own. All of it
// goes at once with the parse: gumbo_destroy_output() frees the tree by
// recursion, which a deep enough document turns into a stack overflow, and
// block by block, which takes as long again as the parse's allocations.
class GumboMemory {
 public:
  GumboMemory() = default;
  GumboMemory(const GumboMemory&) = delete;
  GumboMemory& operator=(const GumboMemory&) = delete;
  ~GumboMemory() {
    for (Header* list : {chunks_, large_}) {
      while (list != nullptr) {
        Header* next = list->next;
        std::free(list);
        list = next;
      }
    }
  }

  // `options` with this memory's allocator.
  GumboOptions With(GumboOptions options) {
    options.allocator = &Allocate;
    options.deallocator = &Deallocate;
    options.userdata = this;
    return options;
  }

 private:
  // Before every block: as aligned as malloc's blocks. A chunk's header
  // links the chunks; a large block's links it with the others, both ways;
  // a small block's holds its size class in `previous`'s place, and `next`
  // links it with the free ones of its class once it is freed.
  struct alignas(std::max_align_t) Header {
    Header* previous;
    Header* next;
  };
  static constexpr std::size_t kHeader = sizeof(Header);
  // Size classes (header included): every 16 bytes up to 512, then powers
  // of two up to kLargest; the blocks of one class come in SizeOf() bytes.
  static constexpr std::size_t kFine = 512;
  static constexpr std::size_t kLargest = 4096;
  static constexpr std::size_t kClasses = kFine / 16 - 1 + 3;
  static constexpr std::size_t kChunk = 64 * 1024;

  static std::size_t ClassOf(std::size_t bytes) {
    if (bytes <= kFine) return (std::max<std::size_t>(bytes, 32) + 15) / 16 - 2;
    std::size_t size_class = kFine / 16 - 1;
    for (std::size_t size = 2 * kFine; size < bytes; size *= 2) ++size_class;
    return size_class;
  }
  static std::size_t SizeOf(std::size_t size_class) {
    if (size_class < kFine / 16 - 1) return (size_class + 2) * 16;
    return kFine << (size_class - (kFine / 16 - 2));
  }

  static void* Allocate(void* userdata, std::size_t size) {
    auto& memory = *static_cast<GumboMemory*>(userdata);
    if (size + kHeader > kLargest) return memory.AllocateLarge(size);
    const std::size_t size_class = ClassOf(size + kHeader);
    Header* block = memory.free_[size_class];
    if (block != nullptr) {
      memory.free_[size_class] = block->next;
    } else {
      const std::size_t bytes = SizeOf(size_class);
      if (memory.left_ < bytes) {
        auto* chunk = static_cast<Header*>(std::malloc(kChunk));
        if (chunk == nullptr) return nullptr;
        chunk->next = memory.chunks_;
        memory.chunks_ = chunk;
        memory.next_ = reinterpret_cast<unsigned char*>(chunk + 1);
        memory.left_ = kChunk - kHeader;
      }
      block = reinterpret_cast<Header*>(memory.next_);
      memory.next_ += bytes;
      memory.left_ -= bytes;
    }
    block->previous = reinterpret_cast<Header*>(size_class + 1);
    return block + 1;
  }

  void* AllocateLarge(std::size_t size) {
    auto* header = static_cast<Header*>(std::malloc(kHeader + size));
    if (header == nullptr) return nullptr;
    header->previous = nullptr;
    header->next = large_;
    if (large_ != nullptr) large_->previous = header;
    large_ = header;
    return header + 1;
  }

  static void Deallocate(void* userdata, void* block) {
    if (block == nullptr) return;
    auto& memory = *static_cast<GumboMemory*>(userdata);
    Header* header = static_cast<Header*>(block) - 1;
    if (memory.IsSmall(header)) {
      const std::size_t size_class = reinterpret_cast<std::size_t>(header->previous) - 1;
      header->next = memory.free_[size_class];
      memory.free_[size_class] = header;
      return;
    }
    if (header->previous != nullptr) header->previous->next = header->next;
    if (header->next != nullptr) header->next->previous = header->previous;
    if (memory.large_ == header) memory.large_ = header->next;
    std::free(header);
  }

  // A small block's header holds its class plus one where a large block's
  // holds a pointer or null: no pointer is that small.
  static bool IsSmall(const Header* header) {
    const auto value = reinterpret_cast<std::size_t>(header->previous);
    return value >= 1 && value <= kClasses;
  }

  Header* chunks_ = nullptr;
  Header* large_ = nullptr;
  std::array<Header*, kClasses> free_{};
  unsigned char* next_ = nullptr;  // where the current chunk's free part starts
  std::size_t left_ = 0;           // and its size
};

}  // namespace

std::size_t MappedText::SourceOffset(std::size_t offset) const {
  const auto after =
      std::upper_bound(anchors.begin(), anchors.end(), offset,
                       [](std::size_t value, const Anchor& anchor) { return value < anchor.text; });
  if (after == anchors.begin()) return source.begin;
  const Anchor& anchor = *(after - 1);
  std::size_t result = anchor.source + (offset - anchor.text);
  const std::size_t limit = after == anchors.end() ? source.end : after->source;
  // Inside a decoded piece: its start.
  if (after != anchors.end() && offset < after->text && result >= limit) result = anchor.source;
  return std::min(result, source.end);
}

std::string DescribePlace(LeftAloneKind kind, std::string_view attribute) {
  switch (kind) {
    case LeftAloneKind::kScript:
      return "<script>";
    case LeftAloneKind::kStyle:
      return "<style>";
    case LeftAloneKind::kTitle:
      return "<title>";
    case LeftAloneKind::kTextarea:
      return "<textarea>";
    case LeftAloneKind::kTemplate:
      return "<template>";
    case LeftAloneKind::kRawText:
      return "an element whose text is not markup";
    case LeftAloneKind::kComment:
      return "a comment";
    case LeftAloneKind::kAttribute:
      return "the " + std::string(attribute) + " attribute";
    case LeftAloneKind::kOption:
      return "a form option";
    case LeftAloneKind::kForeign:
      return "SVG or MathML";
    case LeftAloneKind::kNoscript:
      return "<noscript>";
    case LeftAloneKind::kRepaired:
      return "structure the browser repairs";
  }
  return "a place left alone";
}

MappedText MapText(std::string_view bytes, ByteRange source, std::string_view text,
                   bool references) {
  return Map(bytes, source, text, references);
}

std::size_t PositionAfterDoctype(std::string_view bytes, std::size_t skipped) {
  std::size_t at = skipped;
  while (at < bytes.size() && std::strchr(" \t\r\n\f", bytes[at]) != nullptr && bytes[at]) ++at;
  if (EqualsIgnoringCase(bytes.substr(at, 9), "<!doctype")) {
    const std::size_t close = bytes.find('>', at);
    return close == std::string_view::npos ? bytes.size() : close + 1;
  }
  return skipped;
}

bool PlaceHoldsMarkup(LeftAloneKind kind) { return HoldsMarkup(kind); }

void MapTextPieces(std::string_view bytes, ByteRange source, std::string_view text, bool references,
                   bool markup, std::vector<MappedText>& pieces) {
  MapPieces(bytes, source, text, references, markup, pieces);
}

std::string Refusal(std::string_view body) { return NestingEstimate(kMaxNesting).Refusal(body); }

namespace {

// Whether `html` has "<svg" or "<math" somewhere before the start tag of an
// element whose name gumbo picks an insertion mode by, reading every "<" as
// a tag: the markup its failed assertion needs, wherever the estimate above
// may have lost track of what gumbo keeps open.
bool MayTripGumbo(std::string_view html) {
  bool foreign = false;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::size_t end = at + 1;
    while (end < html.size() && !IsHtmlSpace(html[end]) && html[end] != '/' && html[end] != '>') {
      ++end;
    }
    if (end == html.size()) break;
    const GumboTag tag = gumbo_tagn_enum(html.data() + at + 1, static_cast<unsigned>(end - at - 1));
    if (foreign && NestingEstimate::NamesMode(tag)) return true;
    foreign = foreign || tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH;
  }
  return false;
}

GumboOptions TreeOptions() {
  GumboOptions options = kGumboDefaultOptions;
  // Gumbo copies its stack of open elements into each error it keeps: with
  // many unclosed elements that is memory by the square of their number.
  options.max_errors = 0;
  return options;
}

}  // namespace

// Tried in a child process: gumbo's assertions stay on in the library as
// built, and a failed one would end this process and every page with it.
// Where no child can be made (a browser), the page counts as one it fails on.
bool TreeBuilderSurvives(std::string_view html) {
  const GumboOptions options = TreeOptions();
#if defined(__EMSCRIPTEN__)
  (void)html;
  (void)options;
  return false;
#else
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Its message is not ours to print, and a fuzzer's handler is not its.
    std::signal(SIGABRT, SIG_DFL);
    std::signal(SIGSEGV, SIG_DFL);
    if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
    GumboMemory memory;
    const GumboOptions own = memory.With(options);
    gumbo_parse_with_options(&own, html.data(), html.size());
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

Page ParsePageWithTree(std::string_view bytes) {
  Page page;
  std::size_t skipped = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    page.utf8_bom = true;
    skipped = 3;
  }
  const std::string_view body = bytes.substr(skipped);
  page.refused = Refusal(body);
  if (!page.refused.empty()) return page;
  if (MayTripGumbo(body) && !TreeBuilderSurvives(body)) {
    page.refused = std::string(kMisreadForeignName);
    return page;
  }
  // Frees the output with everything else when it goes, not by recursion.
  GumboMemory memory;
  const GumboOptions options = memory.With(TreeOptions());
  const GumboOutput* output = gumbo_parse_with_options(&options, body.data(), body.size());
  Walker walker(bytes, skipped, page);
  walker.Walk(output->document);
  page.head_insertion = walker.HeadInsertion();
  return page;
}

LineIndex::LineIndex(std::string_view bytes) : bytes_(bytes) {
  line_starts_.push_back(0);
  if (bytes.find('\r') == std::string_view::npos) {
    // Most files end lines with LF alone: memchr finds them.
    for (std::size_t i = bytes.find('\n'); i != std::string_view::npos;
         i = bytes.find('\n', i + 1)) {
      line_starts_.push_back(i + 1);
    }
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))) {
      line_starts_.push_back(i + 1);
    }
  }
}

LineIndex::Position LineIndex::At(std::size_t offset) const {
  offset = std::min(offset, bytes_.size());
  const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  std::size_t start = *(after - 1);
  // Editors do not count a byte order mark.
  if (start == 0 && bytes_.starts_with("\xEF\xBB\xBF") && offset >= 3) start = 3;
  std::size_t column = 1;
  std::size_t i = start;
  // Further along the line than last time: count on from there.
  if (counted_to_ > start && counted_to_ <= offset) {
    i = counted_to_;
    column = counted_column_;
  }
  while (i < offset) {
    i += DecodeUtf8(bytes_.substr(i)).length;
    ++column;
  }
  counted_to_ = i;
  counted_column_ = column;
  return {static_cast<std::size_t>(after - line_starts_.begin()), column};
}

bool MayHoldCandidate(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size; ++i) {
    switch (bytes[i]) {
      case '@':
        return true;
      case '&':
        if (bytes.substr(i + 1, 1) == "#" || bytes.substr(i + 1, 7) == "commat;") return true;
        break;
      case '%':
        if (bytes.substr(i + 1, 2) == "40") return true;
        break;
      case 'm':
      case 'M':
        if (EqualsIgnoringCase(bytes.substr(i, 6), "mailto")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace brezlin::pages
