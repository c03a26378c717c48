// ParsePageFast(): the page from the tokenizer and a tree-state tracker, in
// one pass that builds no tree. The tracker keeps the stack of open elements
// and follows only the tree-building rules whose outcome is certain; where
// the tree builder would repair something (misnested formatting, tables,
// select, foreign content, content before an implied head, an end tag that
// matches nothing open, ...) it stops and says why. What it finds is what
// the walk over gumbo's tree finds (html_page_gumbo.cpp), field by field.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "html/page_reader.h"
#include "html/tokenizer.h"
#include "obfuscation.h"
#include "reveal.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

// What the tracker does with an element.
enum class Tag : std::uint8_t {
  kOther,     // a name gumbo does not know: an ordinary element
  kOrdinary,  // known, no rule of its own in the body
  kHtml,
  kHead,
  kBody,
  kBlock,  // closes an open p
  kP,
  kHeading,
  kPre,  // pre, listing: a newline right after the start tag is dropped
  kForm,
  kLi,
  kDdDt,
  kButton,
  kA,
  kFormatting,  // b, i, ...: the adoption agency's
  kNobr,
  kVoid,
  kHr,
  kTextarea,
  kXmp,
  kRawElement,  // iframe, noembed
  kNoscript,
  kHeadVoid,  // base, basefont, bgsound, link, meta
  kTitle,
  kStyle,  // style, noframes
  kScript,
  kSvg,
  kTable,
  kTbody,  // tbody, thead, tfoot
  kTr,
  kCell,  // td, th
  kCaption,
  kColgroup,
  kCol,
  kUnsure,  // the tree builder's business: tables, select, SVG, template, ...
};

struct TagName {
  std::string_view name;
  Tag tag;
};

// Every name gumbo knows, sorted.
constexpr TagName kTags[] = {
    {"a", Tag::kA},
    {"abbr", Tag::kOrdinary},
    {"acronym", Tag::kOrdinary},
    {"address", Tag::kBlock},
    {"annotation-xml", Tag::kUnsure},
    {"applet", Tag::kUnsure},
    {"area", Tag::kVoid},
    {"article", Tag::kBlock},
    {"aside", Tag::kBlock},
    {"audio", Tag::kOrdinary},
    {"b", Tag::kFormatting},
    {"base", Tag::kHeadVoid},
    {"basefont", Tag::kHeadVoid},
    {"bdi", Tag::kOrdinary},
    {"bdo", Tag::kOrdinary},
    {"bgsound", Tag::kHeadVoid},
    {"big", Tag::kFormatting},
    {"blink", Tag::kUnsure},
    {"blockquote", Tag::kBlock},
    {"body", Tag::kBody},
    {"br", Tag::kVoid},
    {"button", Tag::kButton},
    {"canvas", Tag::kOrdinary},
    {"caption", Tag::kCaption},
    {"center", Tag::kBlock},
    {"cite", Tag::kOrdinary},
    {"code", Tag::kFormatting},
    {"col", Tag::kCol},
    {"colgroup", Tag::kColgroup},
    {"data", Tag::kOrdinary},
    {"datalist", Tag::kOrdinary},
    {"dd", Tag::kDdDt},
    {"del", Tag::kOrdinary},
    {"desc", Tag::kUnsure},
    {"details", Tag::kBlock},
    {"dfn", Tag::kOrdinary},
    {"dir", Tag::kUnsure},
    {"div", Tag::kBlock},
    {"dl", Tag::kBlock},
    {"dt", Tag::kDdDt},
    {"em", Tag::kFormatting},
    {"embed", Tag::kVoid},
    {"fieldset", Tag::kBlock},
    {"figcaption", Tag::kBlock},
    {"figure", Tag::kBlock},
    {"font", Tag::kFormatting},
    {"footer", Tag::kBlock},
    {"foreignobject", Tag::kUnsure},
    {"form", Tag::kForm},
    {"frame", Tag::kUnsure},
    {"frameset", Tag::kUnsure},
    {"h1", Tag::kHeading},
    {"h2", Tag::kHeading},
    {"h3", Tag::kHeading},
    {"h4", Tag::kHeading},
    {"h5", Tag::kHeading},
    {"h6", Tag::kHeading},
    {"head", Tag::kHead},
    {"header", Tag::kBlock},
    {"hgroup", Tag::kBlock},
    {"hr", Tag::kHr},
    {"html", Tag::kHtml},
    {"i", Tag::kFormatting},
    {"iframe", Tag::kRawElement},
    {"image", Tag::kUnsure},
    {"img", Tag::kVoid},
    {"input", Tag::kVoid},
    {"ins", Tag::kOrdinary},
    {"isindex", Tag::kUnsure},
    {"kbd", Tag::kOrdinary},
    {"keygen", Tag::kVoid},
    {"label", Tag::kOrdinary},
    {"legend", Tag::kOrdinary},
    {"li", Tag::kLi},
    {"link", Tag::kHeadVoid},
    {"listing", Tag::kPre},
    {"main", Tag::kBlock},
    {"malignmark", Tag::kUnsure},
    {"map", Tag::kOrdinary},
    {"mark", Tag::kOrdinary},
    {"marquee", Tag::kUnsure},
    {"math", Tag::kUnsure},
    {"menu", Tag::kUnsure},
    {"menuitem", Tag::kUnsure},
    {"meta", Tag::kHeadVoid},
    {"meter", Tag::kOrdinary},
    {"mglyph", Tag::kUnsure},
    {"mi", Tag::kUnsure},
    {"mn", Tag::kUnsure},
    {"mo", Tag::kUnsure},
    {"ms", Tag::kUnsure},
    {"mtext", Tag::kUnsure},
    {"multicol", Tag::kUnsure},
    {"nav", Tag::kBlock},
    {"nextid", Tag::kUnsure},
    {"nobr", Tag::kNobr},
    {"noembed", Tag::kRawElement},
    {"noframes", Tag::kStyle},
    {"noscript", Tag::kNoscript},
    {"object", Tag::kUnsure},
    {"ol", Tag::kBlock},
    {"optgroup", Tag::kUnsure},
    {"option", Tag::kUnsure},
    {"output", Tag::kOrdinary},
    {"p", Tag::kP},
    {"param", Tag::kVoid},
    {"plaintext", Tag::kUnsure},
    {"pre", Tag::kPre},
    {"progress", Tag::kOrdinary},
    {"q", Tag::kOrdinary},
    {"rb", Tag::kUnsure},
    {"rp", Tag::kUnsure},
    {"rt", Tag::kUnsure},
    {"rtc", Tag::kUnsure},
    {"ruby", Tag::kOrdinary},
    {"s", Tag::kFormatting},
    {"samp", Tag::kOrdinary},
    {"script", Tag::kScript},
    {"section", Tag::kBlock},
    {"select", Tag::kUnsure},
    {"small", Tag::kFormatting},
    {"source", Tag::kVoid},
    {"spacer", Tag::kUnsure},
    {"span", Tag::kOrdinary},
    {"strike", Tag::kFormatting},
    {"strong", Tag::kFormatting},
    {"style", Tag::kStyle},
    {"sub", Tag::kOrdinary},
    {"summary", Tag::kBlock},
    {"sup", Tag::kOrdinary},
    {"svg", Tag::kSvg},
    {"table", Tag::kTable},
    {"tbody", Tag::kTbody},
    {"td", Tag::kCell},
    {"template", Tag::kUnsure},
    {"textarea", Tag::kTextarea},
    {"tfoot", Tag::kTbody},
    {"th", Tag::kCell},
    {"thead", Tag::kTbody},
    {"time", Tag::kOrdinary},
    {"title", Tag::kTitle},
    {"tr", Tag::kTr},
    {"track", Tag::kVoid},
    {"tt", Tag::kFormatting},
    {"u", Tag::kFormatting},
    {"ul", Tag::kBlock},
    {"var", Tag::kOrdinary},
    {"video", Tag::kOrdinary},
    {"wbr", Tag::kVoid},
    {"xmp", Tag::kXmp},
};

constexpr bool SortedTags() {
  for (std::size_t k = 1; k < std::size(kTags); ++k) {
    if (!(kTags[k - 1].name < kTags[k].name)) return false;
  }
  for (const TagName& t : kTags) {
    if (t.name.empty() || t.name.front() < 'a' || t.name.front() > 'z') return false;
  }
  return true;
}
static_assert(SortedTags(), "TagIndex() looks names up among those with their first letter");

// Where the names with each first letter begin in kTags: letter - 'a' to
// letter - 'a' + 1 spans them.
constexpr std::array<std::uint8_t, 27> kFirstLetter = [] {
  std::array<std::uint8_t, 27> first{};
  std::size_t k = 0;
  for (std::size_t letter = 0; letter <= 26; ++letter) {
    while (k < std::size(kTags) && static_cast<std::size_t>(kTags[k].name.front() - 'a') < letter) {
      ++k;
    }
    first[letter] = static_cast<std::uint8_t>(k);
  }
  return first;
}();
static_assert(std::size(kTags) < 256);

constexpr std::size_t kNoTag = std::size(kTags);

// The name's entry in kTags, or kNoTag.
constexpr std::size_t TagIndex(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return kNoTag;
  const std::size_t letter = static_cast<std::size_t>(name.front() - 'a');
  for (std::size_t k = kFirstLetter[letter]; k < kFirstLetter[letter + 1]; ++k) {
    const std::string_view candidate = kTags[k].name;
    if (candidate.size() != name.size()) continue;
    // The names are short: byte by byte beats a call to memcmp.
    std::size_t same = 1;
    while (same < name.size() && candidate[same] == name[same]) ++same;
    if (same == name.size()) return k;
  }
  return kNoTag;
}

constexpr bool EveryTagFound() {
  for (std::size_t k = 0; k < std::size(kTags); ++k) {
    if (TagIndex(kTags[k].name) != k) return false;
  }
  return TagIndex("") == kNoTag && TagIndex("ab") == kNoTag && TagIndex("zz") == kNoTag &&
         TagIndex("Div") == kNoTag && TagIndex("xmpp") == kNoTag;
}
static_assert(EveryTagFound());

Tag TagOf(std::string_view name) {
  const std::size_t k = TagIndex(name);
  return k == kNoTag ? Tag::kOther : kTags[k].tag;
}

// Inline elements: text on either side may be one stretch (html_page.h).
constexpr std::string_view kInline[] = {"a",    "abbr", "b",     "bdi",  "bdo",    "cite", "code",
                                        "data", "dfn",  "em",    "i",    "kbd",    "mark", "q",
                                        "s",    "samp", "small", "span", "strong", "sub",  "sup",
                                        "time", "u",    "var",   "wbr"};

constexpr std::array<bool, std::size(kTags) + 1> kInlineTags = [] {
  std::array<bool, std::size(kTags) + 1> is_inline{};
  for (const std::string_view name : kInline) is_inline[TagIndex(name)] = true;
  return is_inline;
}();
static_assert(!kInlineTags[kNoTag], "every inline element is in kTags");

bool IsInline(std::string_view name) { return kInlineTags[TagIndex(name)]; }

bool IsSpecial(Tag tag) {
  switch (tag) {
    case Tag::kOther:
    case Tag::kOrdinary:
    case Tag::kA:
    case Tag::kFormatting:
    case Tag::kNobr:
      return false;
    default:
      return true;
  }
}

std::optional<LeftAloneKind> PlaceOf(std::string_view name) {
  if (name == "script") return LeftAloneKind::kScript;
  if (name == "style") return LeftAloneKind::kStyle;
  if (name == "title") return LeftAloneKind::kTitle;
  if (name == "textarea") return LeftAloneKind::kTextarea;
  if (name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes") {
    return LeftAloneKind::kRawText;
  }
  if (name == "datalist") return LeftAloneKind::kOption;
  if (name == "noscript") return LeftAloneKind::kNoscript;
  return std::nullopt;
}

bool DecodesReferences(LeftAloneKind kind) {
  return kind != LeftAloneKind::kScript && kind != LeftAloneKind::kStyle &&
         kind != LeftAloneKind::kRawText && kind != LeftAloneKind::kComment;
}

bool IsWhitespace(std::string_view text) {
  return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) + 1 - begin);
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

enum class Mode {
  kInitial,
  kBeforeHtml,
  kBeforeHead,
  kInHead,
  kInHeadNoscript,
  kAfterHead,
  kInBody,
  kAfterBody,
  kAfterAfterBody
};

struct Open {
  Tag tag;
  std::string name;
  std::size_t begin;          // the start tag's "<"
  std::size_t number = 0;     // in document order; 0 inside an opt-out element
  bool breaks = false;        // ends a stretch
  std::size_t place = kNone;  // the Page::left_alone entry it owns
  std::size_t link = kNone;   // the Page::links entry it is
  bool decoy = false;
  bool foreign = false;            // SVG
  bool integration = false;        // an SVG title or desc, which holds HTML
  std::size_t unbalanced = kNone;  // the Page::unbalanced entry of an implied element
  bool implied = false;            // may end with another's end tag
};

class Reader {
 public:
  Reader(std::string_view bytes, std::size_t skipped, Page& page, PageTexts* texts = nullptr)
      : bytes_(bytes),
        skipped_(skipped),
        page_(page),
        texts_(texts),
        tokenizer_(bytes, skipped, /*values=*/texts == nullptr) {}

  bool Run() {
    HtmlToken token;
    while (true) {
      if (!tokenizer_.Next(token)) return Unsure(tokenizer_.Unsure());
      if (!DropIgnoredNewline(token)) continue;
      token_begin_ = token.source.begin;
      if (!Step(token)) return false;
      if (token.kind == HtmlTokenKind::kEnd) break;
    }
    return Finish();
  }

  const std::string& why() const { return why_; }

  // Drops the newline right after <pre>, <textarea> or <listing>, as the
  // tree builder does; false when nothing of the token is left.
  bool DropIgnoredNewline(HtmlToken& token) {
    if (!ignore_newline_) return true;
    ignore_newline_ = false;
    if (token.kind != HtmlTokenKind::kText || !token.text.starts_with('\n')) return true;
    token.text.erase(0, 1);
    // Gumbo's text starts after the newline it drops.
    token.text_range.begin += bytes_.substr(token.text_range.begin, 2) == "\r\n" ? 2 : 1;
    return !token.text.empty();
  }

  // Reads up to the end of the bytes, which more bytes follow: kPage when
  // it ends at a cut (see SegmentReader), kNoCut when it does not.
  SegmentReader::Outcome RunSegment() {
    HtmlToken token;
    while (true) {
      if (!tokenizer_.Next(token)) {
        // Only the end of these bytes stopped it: more may make a token.
        if (tokenizer_.StoppedAtInputEnd()) return SegmentReader::Outcome::kNoCut;
        Unsure(tokenizer_.Unsure());
        return SegmentReader::Outcome::kUnsure;
      }
      if (token.kind == HtmlTokenKind::kEnd) break;
      if (!DropIgnoredNewline(token)) continue;
      token_begin_ = token.source.begin;
      if (!Step(token)) return SegmentReader::Outcome::kUnsure;
    }
    if (!AtCut()) return SegmentReader::Outcome::kNoCut;
    token_begin_ = bytes_.size();
    Flush();
    // An implied element goes on into the next segment: here it reaches the end.
    for (const Open& open : stack_) {
      if (open.unbalanced != kNone) page_.unbalanced[open.unbalanced].end = bytes_.size();
    }
    return SegmentReader::Outcome::kPage;
  }

  // Goes on with `bytes`, which follow the bytes read so far at a cut:
  // offsets kept from before count from the new start (wrapping below it).
  void Resume(std::string_view bytes) {
    const std::size_t shift = bytes_.size();
    const auto move = [shift](std::size_t& offset) {
      if (offset != kNone) offset -= shift;
    };
    const auto move_optional = [shift](std::optional<std::size_t>& offset) {
      if (offset) *offset -= shift;
    };
    for (Open& open : stack_) {
      move(open.begin);
      // An implied element open at the cut starts the new segment's list.
      if (open.unbalanced != kNone) {
        open.unbalanced = page_.unbalanced.size();
        page_.unbalanced.push_back({0, 0});
      }
    }
    move(skip_begin_);
    move_optional(off_begin_);
    move_optional(first_script_);
    move_optional(head_end_tag_);
    move_optional(head_start_end_);
    move(head_last_child_end_);
    move_optional(body_start_);
    move_optional(body_first_child_);
    move_optional(html_start_end_);
    bytes_ = bytes;
    skipped_ = 0;
    tokenizer_ = HtmlTokenizer(bytes, 0);
    token_begin_ = 0;
  }

  // Where the head's script goes, once AtCut() has said it is settled.
  std::size_t SettledHeadInsertion() const { return HeadInsertion(); }

  // The opt-out still open, as where it started (wrapped below 0 when that
  // was before these bytes).
  std::optional<std::size_t> OpenOptOut() const {
    if (off_begin_) return off_begin_;
    if (skip_ != kNone && skip_listed_) return skip_begin_;
    return std::nullopt;
  }

 private:
  bool Unsure(const char* why) {
    why_ = why;
    return false;
  }
  // Names the tag too.
  bool Unsure(const char* why, const HtmlToken& token) {
    why_ = std::string(why) + ": " + (token.kind == HtmlTokenKind::kEndTag ? "</" : "<") +
           token.name + ">";
    return false;
  }

  // One token in the current insertion mode; false when unsure.
  bool Step(HtmlToken& token) {
    // The text of a script, style, title, textarea, ... and its end tag.
    if (!stack_.empty() && IsRawText(stack_.back().tag)) {
      if (token.kind == HtmlTokenKind::kText) return Text(token);
      if (token.kind == HtmlTokenKind::kEndTag && token.name == stack_.back().name) {
        return Pop(&token, true);
      }
      return Unsure("the input ends in an element's text");
    }
    switch (mode_) {
      case Mode::kInitial:
        if (token.kind == HtmlTokenKind::kDoctype) {
          no_quirks_ = token.plain_html_doctype;
          mode_ = Mode::kBeforeHtml;
          return true;
        }
        if (token.kind == HtmlTokenKind::kText && IsWhitespace(token.text)) return true;
        if (token.kind == HtmlTokenKind::kComment) return Comment(token);
        mode_ = Mode::kBeforeHtml;
        return Step(token);
      case Mode::kBeforeHtml:
        if (token.kind == HtmlTokenKind::kDoctype) return Unsure("a doctype after the start");
        if (token.kind == HtmlTokenKind::kComment) return Comment(token);
        if (token.kind == HtmlTokenKind::kText) {
          if (IsWhitespace(token.text)) return true;
          return Unsure("text before the head");
        }
        if (token.kind == HtmlTokenKind::kStartTag && token.name == "html") {
          if (!Push(token, Tag::kHtml, true)) return false;
          mode_ = Mode::kBeforeHead;
          return true;
        }
        if (token.kind == HtmlTokenKind::kEndTag)
          return Unsure("an end tag before the head", token);
        if (!PushImplied("html", Tag::kHtml)) return false;
        mode_ = Mode::kBeforeHead;
        return Step(token);
      case Mode::kBeforeHead:
        if (token.kind == HtmlTokenKind::kComment) return Comment(token);
        if (token.kind == HtmlTokenKind::kText) {
          if (IsWhitespace(token.text)) return true;
          return Unsure("text before the head");
        }
        if (token.kind == HtmlTokenKind::kStartTag && token.name == "head") {
          if (!Push(token, Tag::kHead, true)) return false;
          head_start_end_ = token.source.end;
          mode_ = Mode::kInHead;
          return true;
        }
        if (token.kind != HtmlTokenKind::kStartTag && token.kind != HtmlTokenKind::kEnd) {
          return Unsure("a doctype or end tag before the head", token);
        }
        if (token.kind == HtmlTokenKind::kStartTag && token.name == "html") {
          return Unsure("a second html start tag");
        }
        if (!PushImplied("head", Tag::kHead)) return false;
        mode_ = Mode::kInHead;
        return Step(token);
      case Mode::kInHead:
        return InHead(token);
      case Mode::kInHeadNoscript:
        return InHeadNoscript(token);
      case Mode::kAfterHead:
        return AfterHead(token);
      case Mode::kInBody:
        return InBody(token);
      case Mode::kAfterBody:
      case Mode::kAfterAfterBody:
        return AfterBody(token);
    }
    return Unsure("an unknown mode");
  }

  bool InHead(HtmlToken& token) {
    switch (token.kind) {
      case HtmlTokenKind::kText:
        if (!IsWhitespace(token.text)) return Unsure("text in the head");
        return Text(token);
      case HtmlTokenKind::kComment:
        return Comment(token);
      case HtmlTokenKind::kDoctype:
        return Unsure("a doctype in the head");
      case HtmlTokenKind::kStartTag: {
        const Tag tag = TagOf(token.name);
        if (tag == Tag::kHeadVoid || tag == Tag::kTitle || tag == Tag::kStyle ||
            tag == Tag::kScript) {
          return HeadElement(token, tag);
        }
        if (tag == Tag::kNoscript) {
          if (!Push(token, tag, true)) return false;
          mode_ = Mode::kInHeadNoscript;
          return true;
        }
        if (tag == Tag::kHtml || tag == Tag::kHead || tag == Tag::kUnsure) {
          return Unsure("a start tag the head handles its own way", token);
        }
        break;
      }
      case HtmlTokenKind::kEndTag:
        if (token.name == "head") {
          head_end_tag_ = token.source.begin;
          if (!Pop(&token, true)) return false;
          mode_ = Mode::kAfterHead;
          return true;
        }
        // Any other end tag is dropped, such as the "</meta>" that pages
        // written as XHTML put after a meta; text on either side of it is one.
        if (token.name != "body" && token.name != "html" && token.name != "br" &&
            token.name != "template") {
          return true;
        }
        return Unsure("an end tag in the head", token);
      case HtmlTokenKind::kEnd:
        break;
    }
    // The head ends where something else starts.
    if (!Pop(nullptr, false)) return false;
    mode_ = Mode::kAfterHead;
    return AfterHead(token);
  }

  // A noscript in the head holds what a head may hold without scripts
  // (rustdoc links a stylesheet there); the tree builder ends it early on
  // anything else, which is its own to tell.
  bool InHeadNoscript(HtmlToken& token) {
    switch (token.kind) {
      case HtmlTokenKind::kText:
        if (!IsWhitespace(token.text)) break;
        return Text(token);
      case HtmlTokenKind::kComment:
        return Comment(token);
      case HtmlTokenKind::kStartTag:
        if (token.name == "link" || token.name == "meta" || token.name == "basefont" ||
            token.name == "bgsound") {
          return PushVoid(token, Tag::kHeadVoid);
        }
        if (token.name == "style" || token.name == "noframes") {
          return HeadElement(token, Tag::kStyle);
        }
        break;
      case HtmlTokenKind::kEndTag:
        if (token.name == "noscript") {
          if (!Pop(&token, true)) return false;
          mode_ = Mode::kInHead;
          return true;
        }
        break;
      default:
        break;
    }
    return Unsure("markup a noscript in the head does not hold");
  }

  bool AfterHead(HtmlToken& token) {
    switch (token.kind) {
      case HtmlTokenKind::kText:
        if (!IsWhitespace(token.text)) return Unsure("text after the head");
        return Text(token);
      case HtmlTokenKind::kComment:
        return Comment(token);
      case HtmlTokenKind::kDoctype:
        return Unsure("a doctype after the head");
      case HtmlTokenKind::kStartTag: {
        const Tag tag = TagOf(token.name);
        if (tag == Tag::kBody) {
          if (!Push(token, Tag::kBody, true)) return false;
          body_start_ = token.source.begin;
          mode_ = Mode::kInBody;
          return true;
        }
        if (tag == Tag::kHeadVoid || tag == Tag::kTitle || tag == Tag::kStyle ||
            tag == Tag::kScript || tag == Tag::kHtml || tag == Tag::kHead || tag == Tag::kUnsure) {
          return Unsure("a start tag between the head and the body", token);
        }
        break;
      }
      case HtmlTokenKind::kEndTag:
        return Unsure("an end tag between the head and the body", token);
      case HtmlTokenKind::kEnd:
        break;
    }
    if (!PushImplied("body", Tag::kBody)) return false;
    mode_ = Mode::kInBody;
    return InBody(token);
  }

  bool AfterBody(HtmlToken& token) {
    switch (token.kind) {
      case HtmlTokenKind::kText:
        if (!IsWhitespace(token.text)) return Unsure("text after the body");
        return Text(token);
      case HtmlTokenKind::kComment:
        // A child of html, or of the document: the walk reaches it after the body.
        Flush();
        trailing_comments_.push_back(token);
        return true;
      case HtmlTokenKind::kEndTag:
        if (token.name == "html" && mode_ == Mode::kAfterBody) {
          mode_ = Mode::kAfterAfterBody;
          return true;
        }
        return Unsure("an end tag after the body", token);
      case HtmlTokenKind::kEnd:
        return true;
      default:
        return Unsure("markup after the body");
    }
  }

  static bool IsRawText(Tag tag) {
    return tag == Tag::kTitle || tag == Tag::kScript || tag == Tag::kStyle ||
           tag == Tag::kTextarea || tag == Tag::kXmp || tag == Tag::kRawElement;
  }

  bool HeadElement(HtmlToken& token, Tag tag) {
    if (tag == Tag::kHeadVoid) return PushVoid(token, tag);
    if (!Push(token, tag, true)) return false;
    tokenizer_.Read(tag == Tag::kTitle    ? TextModel::kRcdata
                    : tag == Tag::kScript ? TextModel::kScriptData
                                          : TextModel::kRawtext,
                    token.name);
    return true;
  }

  bool InBody(HtmlToken& token) {
    if (stack_.back().foreign && token.kind != HtmlTokenKind::kText &&
        token.kind != HtmlTokenKind::kComment) {
      return Foreign(token);
    }
    if (IsTableContext(stack_.back().tag)) return InTable(token);
    switch (token.kind) {
      case HtmlTokenKind::kText:
        return Text(token);
      case HtmlTokenKind::kComment:
        return Comment(token);
      case HtmlTokenKind::kDoctype:
        return Unsure("a doctype in the body");
      case HtmlTokenKind::kStartTag:
        return StartTag(token);
      case HtmlTokenKind::kEndTag:
        return EndTag(token);
      case HtmlTokenKind::kEnd:
        return true;
    }
    return true;
  }

  // Inside SVG: elements nest as written; an HTML element that breaks out,
  // a script, and markup in an integration point are the tree builder's.
  // A title or desc (Graphviz writes one for each node) is an integration
  // point: the text in it is read as HTML's, which reads it as SVG does.
  bool Foreign(HtmlToken& token) {
    if (token.kind == HtmlTokenKind::kStartTag) {
      if (stack_.back().integration) {
        return Unsure("markup in an SVG title or desc", token);
      }
      if (token.name == "title" || token.name == "desc") {
        if (!Push(token, Tag::kOther, true)) return false;
        stack_.back().integration = true;
        if (token.self_closing) return Pop(&token, false, token.source.end);
        return true;
      }
      const Tag tag = TagOf(token.name);
      if (tag != Tag::kOther && tag != Tag::kSvg && tag != Tag::kA) {
        return Unsure("an HTML element or integration point in SVG", token);
      }
      if (!Push(token, tag, true)) return false;
      if (token.self_closing) return Pop(&token, false, token.source.end);
      return true;
    }
    if (token.kind == HtmlTokenKind::kEndTag && token.name == stack_.back().name) {
      // Gumbo matches an end tag here by all its text up to ">": "</svg >"
      // closes nothing for it, though it closes the svg in browsers.
      if (token.source.size() != token.written.size() + 3) {
        return Unsure("an end tag in SVG with space before its \">\"", token);
      }
      return Pop(&token, true);
    }
    if (token.kind == HtmlTokenKind::kEnd) return Unsure("the input ends in SVG");
    return Unsure("markup SVG does not close as written", token);
  }

  static bool IsTableContext(Tag tag) {
    return tag == Tag::kTable || tag == Tag::kTbody || tag == Tag::kTr || tag == Tag::kColgroup;
  }

  // Between a table's tags: only the parts of a table, each where it
  // belongs, and whitespace. Anything else is moved out of the table or
  // implies a part: the tree builder's.
  bool InTable(HtmlToken& token) {
    const Tag current = stack_.back().tag;
    switch (token.kind) {
      case HtmlTokenKind::kText:
        if (!IsWhitespace(token.text)) return Unsure("text in a table");
        return Text(token);
      case HtmlTokenKind::kComment:
        return Comment(token);
      case HtmlTokenKind::kStartTag: {
        const Tag tag = TagOf(token.name);
        const bool fits =
            ((tag == Tag::kColgroup || tag == Tag::kCaption) && current == Tag::kTable) ||
            (tag == Tag::kCol && current == Tag::kColgroup) ||
            (tag == Tag::kTbody && current == Tag::kTable) ||
            (tag == Tag::kTr && current == Tag::kTbody) ||
            (tag == Tag::kCell && current == Tag::kTr);
        // A row straight in a table, a cell straight in a table or its
        // tbody: gumbo implies the tbody and the row around them.
        if (tag == Tag::kTr && current == Tag::kTable) {
          return ImplyPart("tbody", Tag::kTbody, token.source.begin) && Push(token, tag, true);
        }
        if (tag == Tag::kCell && (current == Tag::kTable || current == Tag::kTbody)) {
          if (current == Tag::kTable && !ImplyPart("tbody", Tag::kTbody, token.source.begin)) {
            return false;
          }
          return ImplyPart("tr", Tag::kTr, token.source.begin) && Push(token, tag, true);
        }
        // A col straight in a table: gumbo implies the colgroup around it,
        // which any other part of the table ends where it starts.
        if (tag == Tag::kCol && current == Tag::kTable) {
          return ImplyPart("colgroup", Tag::kColgroup, token.source.begin) && PushVoid(token, tag);
        }
        if (tag != Tag::kCol && current == Tag::kColgroup) {
          if (stack_.back().unbalanced != kNone) {
            page_.unbalanced[stack_.back().unbalanced].end = token.source.begin;
          }
          if (!Pop(nullptr, false)) return false;
          return InTable(token);
        }
        if (tag == Tag::kTbody && current == Tag::kTbody && stack_.back().unbalanced != kNone &&
            stack_[stack_.size() - 2].tag == Tag::kTable) {
          // A table's part after rows of an implied tbody: it ends that
          // tbody where it starts.
          page_.unbalanced[stack_.back().unbalanced].end = token.source.begin;
          stack_.back().implied = true;
          if (!Pop(nullptr, false)) return false;
          return Push(token, tag, true);
        }
        if (!fits) return Unsure("a tag out of place in a table", token);
        if (tag == Tag::kCol) return PushVoid(token, tag);
        return Push(token, tag, true);
      }
      case HtmlTokenKind::kEndTag:
        // Implied parts end with the table's end tag, or with their own.
        while (token.name == "table" && stack_.back().unbalanced != kNone &&
               (stack_.back().tag == Tag::kTr || stack_.back().tag == Tag::kTbody ||
                stack_.back().tag == Tag::kColgroup)) {
          page_.unbalanced[stack_.back().unbalanced].end = token.source.end;
          stack_.back().implied = true;
          if (!Pop(&token, false)) return false;
        }
        // "</col>" after a col, as pages written as XHTML have it, is dropped.
        if (token.name == "col") return true;
        if (token.name != stack_.back().name)
          return Unsure("an end tag out of place in a table", token);
        if (stack_.back().unbalanced != kNone) {
          page_.unbalanced[stack_.back().unbalanced].end = token.source.end;
        }
        return Pop(&token, true);
      default:
        return Unsure("the input ends in a table");
    }
  }

  bool StartTag(HtmlToken& token) {
    const Tag tag = TagOf(token.name);
    switch (tag) {
      case Tag::kOther:
      case Tag::kOrdinary:
        return Push(token, tag, true);
      case Tag::kHtml:
      case Tag::kHead:
      case Tag::kBody:
      case Tag::kUnsure:
        return Unsure("a start tag the tree builder repairs", token);
      case Tag::kBlock:
      case Tag::kP:
        return CloseP() && Push(token, tag, true);
      case Tag::kHeading:
        if (!CloseP()) return false;
        if (stack_.back().tag == Tag::kHeading) return Unsure("a heading in a heading");
        return Push(token, tag, true);
      case Tag::kPre:
        if (!CloseP() || !Push(token, tag, true)) return false;
        ignore_newline_ = true;
        return true;
      case Tag::kForm:
        if (form_open_) return Unsure("a form in a form");
        if (!CloseP() || !Push(token, tag, true)) return false;
        form_open_ = true;
        return true;
      case Tag::kLi:
      case Tag::kDdDt:
        return ListItem(token, tag);
      case Tag::kButton:
        if (Find("button") != kNone) return Unsure("a button in a button");
        return Push(token, tag, true);
      case Tag::kA:
        if (Find("a") != kNone) return Unsure("a link in a link");
        return Push(token, tag, true);
      case Tag::kFormatting:
        return Push(token, tag, true);
      case Tag::kNobr:
        if (Find("nobr") != kNone) return Unsure("nobr in nobr");
        return Push(token, tag, true);
      case Tag::kVoid:
        return PushVoid(token, tag);
      case Tag::kHr:
        return CloseP() && PushVoid(token, tag);
      case Tag::kTextarea:
        if (!Push(token, tag, true)) return false;
        tokenizer_.Read(TextModel::kRcdata, token.name);
        ignore_newline_ = true;
        return true;
      case Tag::kXmp:
        if (!CloseP() || !Push(token, tag, true)) return false;
        tokenizer_.Read(TextModel::kRawtext, token.name);
        return true;
      case Tag::kRawElement:
        if (!Push(token, tag, true)) return false;
        tokenizer_.Read(TextModel::kRawtext, token.name);
        return true;
      case Tag::kNoscript:
        return Push(token, tag, true);
      case Tag::kHeadVoid:
      case Tag::kTitle:
      case Tag::kStyle:
      case Tag::kScript:
        return HeadElement(token, tag);
      case Tag::kSvg:
        if (!Push(token, tag, true)) return false;
        if (token.self_closing) return Pop(&token, false, token.source.end);
        return true;
      case Tag::kTable:
        // Only a page without quirks closes an open p here.
        if (!no_quirks_ && FindInScope("p", true, false) != kNone) {
          return Unsure("a table in a p of a page in quirks mode");
        }
        return CloseP() && Push(token, tag, true);
      case Tag::kTbody:
      case Tag::kTr:
      case Tag::kCell:
      case Tag::kCaption:
      case Tag::kColgroup:
      case Tag::kCol:
        return Unsure("a part of a table out of its place", token);
    }
    return Unsure("an unknown tag");
  }

  bool EndTag(HtmlToken& token) {
    // "</br>" is a <br> to the tree builder, attributes dropped.
    if (token.name == "br") {
      HtmlToken br = token;
      br.kind = HtmlTokenKind::kStartTag;
      br.attributes.clear();
      if (!PushVoid(br, Tag::kVoid)) return false;
      page_.unbalanced.push_back(token.source);
      return true;
    }
    const Tag tag = TagOf(token.name);
    // No element that never holds anything is ever open, so its end tag is
    // dropped ("<hr></hr>", as pages written as XHTML have it).
    if (tag == Tag::kVoid || tag == Tag::kHeadVoid || tag == Tag::kHr) return true;
    switch (tag) {
      case Tag::kBody:
      case Tag::kHtml: {
        if (Find("body") == kNone) return Unsure("</body> without a body");
        for (const Open& open : stack_) {
          if (open.tag != Tag::kHtml && open.tag != Tag::kBody && open.tag != Tag::kP &&
              open.tag != Tag::kLi && open.tag != Tag::kDdDt) {
            return Unsure("</body> with elements still open");
          }
        }
        mode_ = tag == Tag::kBody ? Mode::kAfterBody : Mode::kAfterAfterBody;
        return true;
      }
      case Tag::kP: {
        const std::size_t p = FindInScope("p", true, false);
        if (p != kNone) return PopThrough(p, &token);
        // An empty p, not as written.
        HtmlToken implied;
        implied.name = "p";
        implied.source = {token.source.begin, token.source.begin};
        if (!Push(implied, Tag::kP, false)) return false;
        page_.unbalanced.push_back(token.source);
        return Pop(&token, true);
      }
      // A caption's end tag ends it only where it is in table scope: no cell
      // or table is open inside it.
      case Tag::kCell:
      case Tag::kCaption: {
        const std::size_t cell = FindInScope(token.name, false, false);
        if (cell == kNone) return Unsure("a cell's end tag outside its cell", token);
        return PopThrough(cell, &token);
      }
      case Tag::kTable:
      case Tag::kTbody:
      case Tag::kTr:
      case Tag::kColgroup:
      case Tag::kCol:
        return Unsure("a table's end tag in a cell", token);
      case Tag::kLi:
      case Tag::kDdDt: {
        const std::size_t item = FindInScope(token.name, false, tag == Tag::kLi);
        if (item == kNone) return Unsure("an end tag without its list item");
        return PopThrough(item, &token);
      }
      case Tag::kBlock:
      case Tag::kHeading:
      case Tag::kPre:
      case Tag::kButton: {
        if (tag == Tag::kHeading) {
          if (stack_.back().name != token.name) return Unsure("a misnested heading end tag");
          return Pop(&token, true);
        }
        const std::size_t open = Find(token.name);
        if (open == kNone) return Unsure("an end tag that matches nothing open", token);
        return PopThrough(open, &token);
      }
      case Tag::kForm: {
        if (stack_.back().tag != Tag::kForm) return Unsure("a misnested </form>");
        form_open_ = false;
        // Gumbo takes the form off the stack with its last text still to
        // insert: that text goes to the form's parent.
        const bool moves = pending_ && pending_depth_ == stack_.size();
        pending_ = false;
        if (!Pop(&token, true)) return false;
        if (moves) {
          pending_ = true;
          pending_depth_ = stack_.size();
        }
        return true;
      }
      default:
        break;
    }
    if (stack_.back().name != token.name)
      return Unsure("an end tag that is not the open element's", token);
    if (tag == Tag::kHead || tag == Tag::kUnsure)
      return Unsure("an end tag the tree builder repairs", token);
    return Pop(&token, true);
  }

  // li, dd, dt: an open item of the same kind closes, unless a special
  // element other than address, div and p stands above it.
  bool ListItem(HtmlToken& token, Tag tag) {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& open = stack_[k];
      if (open.tag == tag && (tag == Tag::kLi || open.tag == Tag::kDdDt)) {
        if (!PopThrough(k, nullptr)) return false;
        break;
      }
      if (IsSpecial(open.tag) && open.name != "address" && open.name != "div" && open.name != "p") {
        break;
      }
    }
    return CloseP() && Push(token, tag, true);
  }

  // Closes an open p in button scope.
  bool CloseP() {
    const std::size_t p = FindInScope("p", true, false);
    return p == kNone || PopThrough(p, nullptr);
  }

  std::size_t Find(std::string_view name) const {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].name == name) return k;
    }
    return kNone;
  }

  // Scope ends at html, a table, a cell and a caption; at button and ol/ul too for the
  // narrower scopes.
  std::size_t FindInScope(std::string_view name, bool button, bool list) const {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].name == name) return k;
      if (stack_[k].tag == Tag::kTable || stack_[k].tag == Tag::kCell ||
          stack_[k].tag == Tag::kCaption) {
        return kNone;
      }
      if (button && stack_[k].tag == Tag::kButton) return kNone;
      if (list && (stack_[k].name == "ol" || stack_[k].name == "ul")) return kNone;
    }
    return kNone;
  }

  // Pops down to stack_[k], that one included. Only elements that end
  // without their end tag as the standard says (p, li, dd, dt and elements
  // that no rule reopens) may go without theirs.
  bool PopThrough(std::size_t k, const HtmlToken* end_tag) {
    while (stack_.size() > k + 1) {
      if (!Pop(end_tag, false)) return false;
    }
    return Pop(end_tag, end_tag != nullptr);
  }

  bool Push(const HtmlToken& token, Tag tag, bool as_written) {
    if (stack_.size() >= kMaxNesting) return Unsure("nested deep");
    Flush();
    Open open{tag, token.name, token.source.begin};
    open.foreign = tag == Tag::kSvg || (!stack_.empty() && stack_.back().foreign);
    Enter(open, &token, as_written);
    if (!stack_.empty()) BodyChild(token.source.begin);
    stack_.push_back(std::move(open));
    return true;
  }

  bool PushVoid(const HtmlToken& token, Tag tag) {
    const bool in_head = stack_.back().tag == Tag::kHead;
    if (!Push(token, tag, true)) return false;
    if (!Pop(&token, false, token.source.end)) return false;
    if (in_head) head_last_child_end_ = token.source.end;
    return true;
  }

  // A part of a table the tree builder implies at `at`; it ends where the
  // tag that closes it ends.
  bool ImplyPart(std::string_view name, Tag tag, std::size_t at) {
    HtmlToken implied;
    implied.name = std::string(name);
    implied.source = {at, at};
    if (!Push(implied, tag, false)) return false;
    stack_.back().unbalanced = page_.unbalanced.size();
    page_.unbalanced.push_back({at, at});
    return true;
  }

  bool PushImplied(std::string_view name, Tag tag) {
    Flush();
    HtmlToken implied;
    implied.name = std::string(name);
    Open open{tag, implied.name, kNone};
    Enter(open, nullptr, false);
    stack_.push_back(std::move(open));
    return true;
  }

  // Pops the current node. `own` when the end tag is the element's own.
  bool Pop(const HtmlToken* end_tag, bool own, std::size_t void_end = kNone) {
    Flush();
    Open& open = stack_.back();
    const bool closed = own || void_end != kNone;
    if (!closed) {
      if (open.tag == Tag::kFormatting || open.tag == Tag::kA || open.tag == Tag::kNobr) {
        return Unsure("a formatting element closed by another");
      }
      if (open.place != kNone || &open - stack_.data() == static_cast<std::ptrdiff_t>(skip_)) {
        return Unsure("a place left alone closed by another element");
      }
      // The tree builder pops an element of no rule of its own, or one
      // whose end tag may be left out, under any end tag it closes.
      if (end_tag != nullptr && open.tag != Tag::kP && open.tag != Tag::kLi &&
          open.tag != Tag::kDdDt && open.tag != Tag::kOther && open.tag != Tag::kOrdinary &&
          !open.implied) {
        return Unsure(("<" + open.name + "> closed by another's end tag").c_str(), *end_tag);
      }
    }
    const std::size_t end = void_end != kNone ? void_end : (own ? end_tag->source.end : kNone);
    Leave(open, end, own ? std::optional<std::size_t>(end_tag->source.end) : std::nullopt);
    if (stack_.size() >= 2 && stack_[stack_.size() - 2].tag == Tag::kHead &&
        open.tag != Tag::kHead) {
      head_last_child_end_ = end;
    }
    stack_.pop_back();
    return true;
  }

  void BodyChild(std::size_t begin) {
    if (!body_first_child_ && stack_.size() >= 1 && stack_.back().tag == Tag::kBody) {
      body_first_child_ = begin;
    }
  }

  // As the walk enters an element.
  void Enter(Open& open, const HtmlToken* token, bool as_written) {
    // Our reveal element is inline, so protecting keeps the stretch.
    open.breaks = open.foreign || !(IsInline(open.name) || open.name == kRevealElement);
    if (skip_ != kNone) return;
    if (open.tag == Tag::kHeadVoid && !stack_.empty() && stack_.back().tag == Tag::kHead &&
        texts_ == nullptr) {
      Policy(*token);
    }
    if (token != nullptr) {
      for (const HtmlAttribute& attribute : token->attributes) {
        if (attribute.name == "data-brezlin-skip") {
          skip_ = stack_.size();
          skip_begin_ = token->source.begin;
          skip_listed_ = !off_begin_;
          if (skip_listed_ && texts_ != nullptr) texts_->OptOut();
          break_pending_ = true;
          return;
        }
      }
    }
    if (open.tag == Tag::kScript && !first_script_ && as_written)
      first_script_ = token->source.begin;
    if (open.tag == Tag::kHead) head_seen_ = true;
    if (open.tag == Tag::kBody) body_seen_ = true;
    if (open.tag == Tag::kHtml)
      html_start_end_ = as_written ? std::optional(token->source.end) : std::nullopt;
    if (!decoy_ && as_written && !open.foreign && open.name == kDecoyElement) {
      open.decoy = true;
      decoy_ = true;
      open.number = next_element_++;
      return;
    }
    if (open.breaks) break_pending_ = true;
    if (!off_begin_ && token != nullptr && texts_ == nullptr) Attributes(open, *token);
    if (place_ == kNone) {
      if (const auto kind = open.foreign ? LeftAloneKind::kForeign : PlaceOf(open.name)) {
        page_.left_alone.push_back({*kind, {}, {token->source.begin, token->source.end}, {}});
        place_ = page_.left_alone.size() - 1;
        open.place = place_;
      }
    }
    open.number = next_element_++;
  }

  void Leave(Open& open, std::size_t end, std::optional<std::size_t> after_end_tag) {
    if (skip_ != kNone) {
      if (stack_.size() - 1 == skip_) {
        if (skip_listed_) page_.opt_outs.push_back({skip_begin_, end});
        skip_ = kNone;
      }
      return;
    }
    if (open.place != kNone) {
      page_.left_alone[open.place].source.end = end;
      place_ = kNone;
    }
    if (open.link != kNone) page_.links[open.link].after_end_tag = after_end_tag;
    if (open.decoy) {
      decoy_ = false;
    } else if (open.breaks) {
      break_pending_ = true;
    }
  }

  // A policy the page sets for itself, also in an opt-out.
  void Policy(const HtmlToken& token) {
    const HtmlAttribute* equiv = nullptr;
    const HtmlAttribute* content = nullptr;
    for (const HtmlAttribute& attribute : token.attributes) {
      if (attribute.name == "http-equiv") equiv = &attribute;
      if (attribute.name == "content") content = &attribute;
    }
    constexpr std::string_view kPolicy = "content-security-policy";
    const auto same = [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    };
    if (token.name == "meta" && equiv != nullptr && content != nullptr &&
        std::equal(equiv->text.begin(), equiv->text.end(), kPolicy.begin(), kPolicy.end(), same)) {
      page_.content_security_policies.push_back(content->text);
    }
  }

  void Attributes(Open& open, const HtmlToken& token) {
    const bool link = !open.foreign && (open.name == "a" || open.name == "area");
    bool seen_href = false;
    for (const HtmlAttribute& attribute : token.attributes) {
      if (link && attribute.name == "href" && !seen_href) {
        seen_href = true;
        Link found;
        found.tag = open.name == "a" ? "a" : "area";
        found.href = MapText(bytes_, attribute.value, attribute.text, true);
        found.href_attribute = attribute.whole;
        found.start_tag_end = token.source.end;
        if (place_ != kNone) found.left_alone = place_;
        page_.links.push_back(std::move(found));
        open.link = page_.links.size() - 1;
        continue;
      }
      if (attribute.text.find('@') == std::string::npos &&
          attribute.text.find('%') == std::string::npos) {
        continue;
      }
      LeftAlonePlace place{
          LeftAloneKind::kAttribute,
          std::string(bytes_.substr(attribute.name_range.begin, attribute.name_range.size())),
          attribute.whole,
          {}};
      place.texts.push_back(MapText(bytes_, attribute.value, attribute.text, true));
      page_.left_alone.push_back(std::move(place));
    }
  }

  // Text goes into the current node. Gumbo joins the text of tokens that
  // nothing stands between in its tree (whitespace on either side of
  // "</body>"), source range and all, so text waits here until the next
  // element or comment.
  bool Text(HtmlToken& token) {
    if (pending_ && pending_depth_ == stack_.size()) {
      pending_text_ += token.text;
      return true;
    }
    Flush();
    pending_ = true;
    pending_depth_ = stack_.size();
    pending_text_ = std::move(token.text);
    pending_range_ = token.text_range;
    // Gumbo's text starts at the LF of a CR LF.
    if (bytes_.substr(pending_range_.begin, 2) == "\r\n") ++pending_range_.begin;
    return true;
  }

  // Gumbo's text ends where the token that ends it starts.
  void Flush() {
    if (!pending_) return;
    pending_ = false;
    pending_range_.end = token_begin_;
    const Open& parent = stack_[pending_depth_ - 1];
    if (parent.tag == Tag::kHead) head_last_child_end_ = pending_range_.end;
    if (parent.tag == Tag::kBody && !IsWhitespace(pending_text_)) BodyChild(pending_range_.begin);
    if (skip_ != kNone || off_begin_) return;
    if (texts_ != nullptr) {
      GiveText();
      return;
    }
    if (place_ != kNone) {
      LeftAlonePlace& place = page_.left_alone[place_];
      MapTextPieces(bytes_, pending_range_, pending_text_, DecodesReferences(place.kind),
                    PlaceHoldsMarkup(place.kind), pieces_);
      for (MappedText& piece : pieces_) {
        place.texts.push_back(std::move(piece));
      }
      return;
    }
    if (break_pending_) {
      ++stretch_;
      break_pending_ = false;
    }
    MapTextPieces(bytes_, pending_range_, pending_text_, true, true, pieces_);
    for (MappedText& piece : pieces_) {
      page_.runs.push_back({std::move(piece), stretch_, parent.number, decoy_});
    }
  }

  // The pending text to texts_: as its source when it is that byte for byte,
  // which needs no map.
  void GiveText() {
    const std::string_view source = bytes_.substr(pending_range_.begin, pending_range_.size());
    if (source == pending_text_) {
      texts_->VerbatimText(source, pending_range_.begin);
      return;
    }
    bool references = true;
    bool markup = true;
    if (place_ != kNone) {
      references = DecodesReferences(page_.left_alone[place_].kind);
      markup = PlaceHoldsMarkup(page_.left_alone[place_].kind);
    }
    MapTextPieces(bytes_, pending_range_, pending_text_, references, markup, pieces_);
    for (MappedText& piece : pieces_) texts_->Text(std::move(piece));
  }

  bool Comment(const HtmlToken& token) {
    Flush();
    if (!stack_.empty()) {
      if (stack_.back().tag == Tag::kHead) head_last_child_end_ = token.source.end;
      BodyChild(token.source.begin);
    }
    if (skip_ != kNone) return true;
    const std::string_view content = Trim(token.text);
    if (content == "brezlin:off") {
      if (!off_begin_) {
        off_begin_ = token.source.begin;
        if (texts_ != nullptr) texts_->OptOut();
      }
      break_pending_ = true;
      return true;
    }
    if (content == "brezlin:on") {
      if (off_begin_) page_.opt_outs.push_back({*off_begin_, token.source.end});
      off_begin_.reset();
      break_pending_ = true;
      return true;
    }
    if (off_begin_ || texts_ != nullptr) return true;
    // The Walker's reading of where the text stands.
    const ByteRange range = token.source;
    const std::string_view original = bytes_.substr(range.begin, range.size());
    std::size_t begin = range.begin + 1;
    if (original.starts_with("<!--")) {
      begin = range.begin + 4;
    } else if (original.starts_with("<!") || original.starts_with("</")) {
      begin = range.begin + 2;
    }
    std::size_t end = range.end;
    for (const std::string_view close : {"--!>", "-->", ">"}) {
      if (original.ends_with(close) && end - close.size() >= begin) {
        end -= close.size();
        break;
      }
    }
    LeftAlonePlace place{LeftAloneKind::kComment, {}, range, {}};
    place.texts.push_back(MapText(bytes_, {begin, end}, token.text, false));
    page_.left_alone.push_back(std::move(place));
    return true;
  }

  bool Finish() {
    for (const Open& open : stack_) {
      if (open.place != kNone) return Unsure("the input ends in a place left alone");
      if (open.unbalanced != kNone) return Unsure("the input ends in an implied element");
    }
    if (skip_ != kNone) return Unsure("the input ends in an opt-out element");
    token_begin_ = bytes_.size();
    Flush();
    while (!stack_.empty()) {
      Open& open = stack_.back();
      Leave(open, bytes_.size(), std::nullopt);
      stack_.pop_back();
    }
    for (const HtmlToken& comment : trailing_comments_) {
      if (!Comment(comment)) return false;
    }
    if (off_begin_) page_.opt_outs.push_back({*off_begin_, bytes_.size()});
    page_.head_insertion = HeadInsertion();
    return true;
  }

  // Whether the page may be cut here: in the body, between text and text,
  // with nothing open whose end would change what came before (a place
  // left alone, SVG, a link, a form whose text moves)
  // and the head's insertion point known for good.
  bool AtCut() const {
    if (mode_ != Mode::kInBody || stack_.empty() || place_ != kNone) return false;
    const Open& current = stack_.back();
    if (IsRawText(current.tag) || current.foreign || current.tag == Tag::kForm) return false;
    for (const Open& open : stack_) {
      if (open.link != kNone) return false;
    }
    if (head_seen_ && (head_end_tag_ || head_start_end_ || head_last_child_end_ != kNone)) {
      return true;
    }
    return body_seen_ && (body_start_ || body_first_child_);
  }

  std::size_t HeadInsertion() const {
    const std::size_t in_head = HeadEnd();
    return first_script_ ? std::min(*first_script_, in_head) : in_head;
  }

  std::size_t HeadEnd() const {
    if (head_seen_) {
      if (head_end_tag_) return *head_end_tag_;
      if (head_start_end_) return *head_start_end_;
      if (head_last_child_end_ != kNone) return head_last_child_end_;
    }
    if (body_seen_) {
      if (body_start_) return *body_start_;
      if (body_first_child_) return *body_first_child_;
    }
    if (html_start_end_) return *html_start_end_;
    return PositionAfterDoctype(bytes_, skipped_);
  }

  std::string_view bytes_;
  std::size_t skipped_;
  Page& page_;
  PageTexts* texts_;  // where texts go rather than into page_, if anywhere
  HtmlTokenizer tokenizer_;
  std::string why_;
  Mode mode_ = Mode::kInitial;
  std::vector<Open> stack_;
  std::vector<HtmlToken> trailing_comments_;
  std::size_t token_begin_ = 0;
  bool pending_ = false;
  std::size_t pending_depth_ = 0;
  std::string pending_text_;
  std::vector<MappedText> pieces_;  // MapTextPieces()'s, reused
  ByteRange pending_range_;
  bool no_quirks_ = false;
  bool ignore_newline_ = false;
  bool form_open_ = false;
  // The walk's state (html_page_gumbo.cpp's Walker).
  std::size_t skip_ = kNone;  // stack position of the opt-out element
  std::size_t skip_begin_ = 0;
  bool skip_listed_ = false;
  std::optional<std::size_t> off_begin_;
  std::size_t place_ = kNone;
  bool decoy_ = false;
  bool break_pending_ = false;
  std::size_t stretch_ = 0;
  std::size_t next_element_ = 1;
  std::optional<std::size_t> first_script_;
  bool head_seen_ = false;
  bool body_seen_ = false;
  std::optional<std::size_t> head_end_tag_;
  std::optional<std::size_t> head_start_end_;
  std::size_t head_last_child_end_ = kNone;
  std::optional<std::size_t> body_start_;
  std::optional<std::size_t> body_first_child_;
  std::optional<std::size_t> html_start_end_;
};

// Bytes the tokenizer leaves to the tree builder: NUL, controls, and UTF-8
// that is ill-formed or names a C1 control or a noncharacter.
const char* UnusualBytes(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Eight bytes at a time while they are printable ASCII or tab/LF/CR.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      const std::uint64_t high = word & 0x8080808080808080ULL;
      // Any byte below 0x20: subtracting 0x20 borrows into its high bit.
      const std::uint64_t low = (word - 0x2020202020202020ULL) & ~word & 0x8080808080808080ULL;
      // Any 0x7F byte: it is zero after the XOR (a false alarm only costs
      // reading the word byte by byte).
      const std::uint64_t del_bytes = word ^ 0x7F7F7F7F7F7F7F7FULL;
      const std::uint64_t del =
          (del_bytes - 0x0101010101010101ULL) & ~del_bytes & 0x8080808080808080ULL;
      if ((high | low | del) != 0) break;
      i += 8;
    }
    if (i >= size) break;
    const unsigned char c = data[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) {
        return c == 0 ? "a NUL byte" : "a control character";
      }
      ++i;
      continue;
    }
    const DecodedCodePoint decoded = DecodeUtf8(bytes.substr(i));
    if (!decoded.well_formed) return "ill-formed UTF-8";
    const char32_t cp = decoded.code_point;
    if (cp <= 0x9F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {
      return "a C1 control or noncharacter";
    }
    i += decoded.length;
  }
  return nullptr;
}

}  // namespace

std::optional<Page> ParsePageFast(std::string_view bytes, std::string* unsure, PageTexts* texts,
                                  bool nesting_checked) {
  Page page;
  std::size_t skipped = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    page.utf8_bom = true;
    skipped = 3;
  }
  const auto fail = [unsure](const std::string& why) -> std::optional<Page> {
    if (unsure != nullptr) *unsure = why;
    return std::nullopt;
  };
  if (!nesting_checked) page.refused = Refusal(bytes.substr(skipped));
  if (!page.refused.empty()) return page;
  if (const char* why = UnusualBytes(bytes.substr(skipped))) return fail(why);
  Reader reader(bytes, skipped, page, texts);
  if (!reader.Run()) return fail(reader.why());
  return page;
}

Page UnsurePage(std::string_view bytes) {
  Page page;
  std::size_t skipped = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    page.utf8_bom = true;
    skipped = 3;
  }
  LeftAlonePlace whole{LeftAloneKind::kRepaired, {}, {skipped, bytes.size()}, {}};
  MappedText text;
  text.text = std::string(bytes.substr(skipped));
  text.source = {skipped, bytes.size()};
  text.anchors.push_back({0, skipped});
  whole.texts.push_back(std::move(text));
  page.left_alone.push_back(std::move(whole));
  page.head_insertion = skipped;
  return page;
}

}  // namespace brezlin::pages

namespace brezlin::pages {

struct SegmentReader::State {
  Page page;                     // the current segment's, which the readers below fill
  std::optional<Reader> at_cut;  // as the last segment left it; none before the first
  bool unsure = false;
  std::size_t head_insertion = 0;
};

SegmentReader::SegmentReader() : state_(std::make_unique<State>()) {}
SegmentReader::SegmentReader(SegmentReader&&) noexcept = default;
SegmentReader& SegmentReader::operator=(SegmentReader&&) noexcept = default;
SegmentReader::~SegmentReader() = default;

SegmentReader::Segment SegmentReader::Read(std::string_view bytes, bool last) {
  Segment segment;
  State& state = *state_;
  if (state.unsure) return segment;
  const auto unsure = [&](std::string why) {
    state.unsure = true;
    segment.outcome = Outcome::kUnsure;
    segment.unsure = std::move(why);
    return std::move(segment);
  };
  Page& page = state.page;
  page = Page{};
  const bool first = !state.at_cut;
  std::size_t skipped = 0;
  if (first && bytes.starts_with("\xEF\xBB\xBF")) {
    page.utf8_bom = true;
    skipped = 3;
  }
  // Each segment alone: a refusal or unusual bytes send the whole page to
  // the tree builder, which decides.
  if (std::string refused = Refusal(bytes.substr(skipped)); !refused.empty()) {
    segment.refused = true;
    return unsure(std::move(refused));
  }
  if (const char* why = UnusualBytes(bytes.substr(skipped))) return unsure(why);
  std::optional<Reader> reader;
  if (first) {
    reader.emplace(bytes, skipped, page);
  } else {
    reader.emplace(*state.at_cut);
    reader->Resume(bytes);
  }
  if (last) {
    if (!reader->Run()) return unsure(reader->why());
    segment.head_insertion = first ? page.head_insertion : state.head_insertion;
  } else {
    switch (reader->RunSegment()) {
      case Outcome::kNoCut:
        segment.outcome = Outcome::kNoCut;
        page = Page{};
        return segment;
      case Outcome::kUnsure:
        return unsure(reader->why());
      case Outcome::kPage:
        break;
    }
    if (first) state.head_insertion = reader->SettledHeadInsertion();
    segment.head_insertion = state.head_insertion;
    if (const std::optional<std::size_t> open = reader->OpenOptOut()) {
      page.opt_outs.push_back({*open, bytes.size()});
    }
    state.at_cut.reset();
    state.at_cut.emplace(std::move(*reader));
  }
  // An opt-out that started before this segment covers it from its start.
  for (ByteRange& opt_out : page.opt_outs) {
    if (opt_out.begin > bytes.size()) opt_out.begin = 0;
  }
  segment.outcome = Outcome::kPage;
  segment.page = std::move(page);
  return segment;
}

}  // namespace brezlin::pages
