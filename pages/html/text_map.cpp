// MapText() and MapTextPieces(): decoded text aligned with its source, as
// both readers hand it to the page model.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "html/page.h"
#include "html/page_reader.h"
#include "html/tag_scan.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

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

bool PlaceHoldsMarkup(LeftAloneKind kind) {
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

void MapTextPieces(std::string_view bytes, ByteRange source, std::string_view text, bool references,
                   bool markup, std::vector<MappedText>& pieces) {
  MapPieces(bytes, source, text, references, markup, pieces);
}

}  // namespace brezlin::pages
