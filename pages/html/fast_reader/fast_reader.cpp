// ParsePageFast(): the page from the tokenizer and a tree-state tracker, in
// one pass that builds no tree. The tracker keeps the stack of open elements
// and follows only the tree-building rules whose outcome is certain; where
// the tree builder would repair something (misnested formatting, tables,
// select, foreign content, content before an implied head, an end tag that
// matches nothing open, ...) it stops and says why. What it finds, its
// PageBuilder (page_builder.h) turns into the page that the walk over
// gumbo's tree finds (tree_reader/walker.cpp), field by field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/fast_reader/page_builder.h"
#include "html/fast_reader/tag_table.h"
#include "html/page_reader.h"
#include "html/tokenizer.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

using namespace fast_reader;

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

class TreeStateTracker {
 public:
  TreeStateTracker(std::string_view bytes, std::size_t skipped, Page& page,
                   PageTexts* texts = nullptr)
      : bytes_(bytes),
        page_(&page),
        tokenizer_(bytes, skipped, /*values=*/texts == nullptr),
        builder_(bytes, skipped, page, texts) {}

  bool Run() {
    HtmlToken token;
    while (true) {
      if (!tokenizer_.Next(token)) return Unsure(tokenizer_.Unsure());
      if (!DropIgnoredNewline(token)) continue;
      builder_.TokenAt(token.source.begin);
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
      builder_.TokenAt(token.source.begin);
      if (!Step(token)) return SegmentReader::Outcome::kUnsure;
    }
    if (!AtCut()) return SegmentReader::Outcome::kNoCut;
    builder_.TokenAt(bytes_.size());
    Flush();
    // An implied element goes on into the next segment: here it reaches the end.
    for (const Open& open : stack_) {
      if (open.unbalanced != kNone) page_->unbalanced[open.unbalanced].end = bytes_.size();
    }
    return SegmentReader::Outcome::kPage;
  }

  // Whether the page builder maps texts (PageBuilder::MapTexts()).
  void MapTexts(bool map) { builder_.MapTexts(map); }

  // Goes on with `bytes`, which follow the bytes read so far at a cut, into
  // `page`: offsets kept from before count from the new start (wrapping
  // below it).
  void Resume(std::string_view bytes, Page& page) {
    page_ = &page;
    const std::size_t shift = bytes_.size();
    const auto move = [shift](std::size_t& offset) {
      if (offset != kNone) offset -= shift;
    };
    for (Open& open : stack_) {
      move(open.begin);
      // An implied element open at the cut starts the new segment's list.
      if (open.unbalanced != kNone) {
        open.unbalanced = page_->unbalanced.size();
        page_->unbalanced.push_back({0, 0});
      }
    }
    builder_.Resume(bytes, page);
    bytes_ = bytes;
    tokenizer_ = HtmlTokenizer(bytes, 0);
  }

  // Where the head's script goes, once AtCut() has said it is settled.
  std::size_t SettledHeadInsertion() const { return builder_.HeadInsertion(); }

  // The opt-out still open, as where it started (wrapped below 0 when that
  // was before these bytes).
  std::optional<std::size_t> OpenOptOut() const { return builder_.OpenOptOut(); }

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
          builder_.HeadStartTag(token.source.end);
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
        if (IsWhitespace(token.text)) return Text(token);
        // Text ends the head and opens the body (a template's placeholder
        // left in the head); white space before it stays in the head.
        if (!TextAfterLeadingSpace(token)) return false;
        break;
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
          builder_.HeadEndTag(token.source.begin);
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
        if (IsWhitespace(token.text)) return Text(token);
        if (!TextAfterLeadingSpace(token)) return false;
        break;
      case HtmlTokenKind::kComment:
        return Comment(token);
      case HtmlTokenKind::kDoctype:
        return Unsure("a doctype after the head");
      case HtmlTokenKind::kStartTag: {
        const Tag tag = TagOf(token.name);
        if (tag == Tag::kBody) {
          if (!Push(token, Tag::kBody, true)) return false;
          builder_.BodyStartTag(token.source.begin);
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
        builder_.TrailingComment(stack_, token);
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

  // Gives white space that opens `token` to the current node and leaves
  // `token` the rest, which the tree builder reads in another mode.
  bool TextAfterLeadingSpace(HtmlToken& token) {
    const std::size_t space = token.text.find_first_not_of("\t\n\f\r ");
    if (space == 0) return true;
    // A reference or CR LF would make the decoded text and its source differ in length.
    if (bytes_.substr(token.text_range.begin, space) !=
        std::string_view(token.text).substr(0, space)) {
      return Unsure("text in the head after encoded white space");
    }
    HtmlToken leading;
    leading.kind = HtmlTokenKind::kText;
    leading.text = token.text.substr(0, space);
    leading.source = {token.source.begin, token.text_range.begin + space};
    leading.text_range = {token.text_range.begin, token.text_range.begin + space};
    if (!Text(leading)) return false;
    token.text.erase(0, space);
    token.source.begin = token.text_range.begin += space;
    builder_.TokenAt(token.source.begin);
    return true;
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

  static bool IsTablePartName(std::string_view name) {
    for (const std::string_view part :
         {"body", "caption", "colgroup", "html", "tbody", "td", "tfoot", "th", "thead", "tr"}) {
      if (name == part) return true;
    }
    return false;
  }

  // Whether an element named `name` is open inside the innermost table.
  bool OpenInTable(std::string_view name) const {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].name == name) return true;
      if (stack_[k].tag == Tag::kTable) return false;
    }
    return false;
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
            page_->unbalanced[stack_.back().unbalanced].end = token.source.begin;
          }
          if (!Pop(nullptr, false)) return false;
          return InTable(token);
        }
        if (tag == Tag::kTbody && current == Tag::kTbody && stack_.back().unbalanced != kNone &&
            stack_[stack_.size() - 2].tag == Tag::kTable) {
          // A table's part after rows of an implied tbody: it ends that
          // tbody where it starts.
          page_->unbalanced[stack_.back().unbalanced].end = token.source.begin;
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
          page_->unbalanced[stack_.back().unbalanced].end = token.source.end;
          stack_.back().implied = true;
          if (!Pop(&token, false)) return false;
        }
        // "</col>" after a col, as pages written as XHTML have it, is dropped.
        if (token.name == "col") return true;
        // So is a table part's end tag that closes nothing in this table (a
        // row's end tag written twice), but the table's text ends there.
        if (IsTablePartName(token.name) && !OpenInTable(token.name)) {
          Flush();
          return true;
        }
        if (token.name != stack_.back().name)
          return Unsure("an end tag out of place in a table", token);
        if (stack_.back().unbalanced != kNone) {
          page_->unbalanced[stack_.back().unbalanced].end = token.source.end;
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
      case Tag::kBody:
        return SecondBody(token);
      case Tag::kHtml:
      case Tag::kHead:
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

  // A body start tag in the body gives its attributes to the body the
  // tree builder opened already (a page whose head held text), which the
  // page lists nothing of unless they may hold an address or opt out.
  bool SecondBody(const HtmlToken& token) {
    if (stack_.size() < 2 || stack_[1].tag != Tag::kBody || stack_[1].begin != kNone) {
      return Unsure("a start tag the tree builder repairs", token);
    }
    for (const HtmlAttribute& attribute : token.attributes) {
      const std::string_view whole = bytes_.substr(attribute.whole.begin, attribute.whole.size());
      if (attribute.name == "data-brezlin-skip" ||
          whole.find_first_of("@%&") != std::string_view::npos) {
        return Unsure("a second body start tag whose attributes the page lists", token);
      }
    }
    return true;
  }

  bool EndTag(HtmlToken& token) {
    // The head is never open in the body: the tree builder drops its end
    // tag, as a page whose head held text has it after that text.
    if (token.name == "head") return true;
    // "</br>" is a <br> to the tree builder, attributes dropped.
    if (token.name == "br") {
      HtmlToken br = token;
      br.kind = HtmlTokenKind::kStartTag;
      br.attributes.clear();
      if (!PushVoid(br, Tag::kVoid)) return false;
      page_->unbalanced.push_back(token.source);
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
        page_->unbalanced.push_back(token.source);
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
        const bool moves = builder_.SetAsideText(stack_.size());
        if (!Pop(&token, true)) return false;
        if (moves) builder_.TextGoesTo(stack_.size());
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
    builder_.Enter(stack_, open, &token, as_written);
    if (!stack_.empty()) builder_.BodyChild(stack_, token.source.begin);
    stack_.push_back(std::move(open));
    return true;
  }

  bool PushVoid(const HtmlToken& token, Tag tag) {
    const bool in_head = stack_.back().tag == Tag::kHead;
    if (!Push(token, tag, true)) return false;
    if (!Pop(&token, false, token.source.end)) return false;
    if (in_head) builder_.HeadChildEnds(token.source.end);
    return true;
  }

  // A part of a table the tree builder implies at `at`; it ends where the
  // tag that closes it ends.
  bool ImplyPart(std::string_view name, Tag tag, std::size_t at) {
    HtmlToken implied;
    implied.name = std::string(name);
    implied.source = {at, at};
    if (!Push(implied, tag, false)) return false;
    stack_.back().unbalanced = page_->unbalanced.size();
    page_->unbalanced.push_back({at, at});
    return true;
  }

  bool PushImplied(std::string_view name, Tag tag) {
    Flush();
    HtmlToken implied;
    implied.name = std::string(name);
    Open open{tag, implied.name, kNone};
    builder_.Enter(stack_, open, nullptr, false);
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
      if (open.place != kNone ||
          builder_.IsOptOut(static_cast<std::size_t>(&open - stack_.data()))) {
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
    builder_.Leave(stack_, open, end,
                   own ? std::optional<std::size_t>(end_tag->source.end) : std::nullopt);
    if (stack_.size() >= 2 && stack_[stack_.size() - 2].tag == Tag::kHead &&
        open.tag != Tag::kHead) {
      builder_.HeadChildEnds(end);
    }
    stack_.pop_back();
    return true;
  }

  // What the builder makes of text and comments in the current node.
  bool Text(HtmlToken& token) { return builder_.Text(stack_, token); }
  bool Comment(const HtmlToken& token) { return builder_.Comment(stack_, token); }
  void Flush() { builder_.Flush(stack_); }

  bool Finish() {
    for (const Open& open : stack_) {
      if (open.place != kNone) return Unsure("the input ends in a place left alone");
      if (open.unbalanced != kNone) return Unsure("the input ends in an implied element");
    }
    if (builder_.InOptOutElement()) return Unsure("the input ends in an opt-out element");
    builder_.TokenAt(bytes_.size());
    Flush();
    while (!stack_.empty()) {
      Open& open = stack_.back();
      builder_.Leave(stack_, open, bytes_.size(), std::nullopt);
      stack_.pop_back();
    }
    return builder_.Finish(stack_);
  }

  // Whether the page may be cut here: in the body, between text and text,
  // with nothing open whose end would change what came before (a place
  // left alone, SVG, a link, a form whose text moves)
  // and the head's insertion point known for good.
  bool AtCut() const {
    if (mode_ != Mode::kInBody || stack_.empty() || builder_.InPlace()) return false;
    const Open& current = stack_.back();
    if (IsRawText(current.tag) || current.foreign || current.tag == Tag::kForm) return false;
    for (const Open& open : stack_) {
      if (open.link != kNone) return false;
    }
    return builder_.HeadSettled();
  }

  std::string_view bytes_;
  Page* page_;  // the current segment's
  HtmlTokenizer tokenizer_;
  std::string why_;
  Mode mode_ = Mode::kInitial;
  std::vector<Open> stack_;
  bool no_quirks_ = false;
  bool ignore_newline_ = false;
  bool form_open_ = false;
  PageBuilder builder_;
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
  TreeStateTracker reader(bytes, skipped, page, texts);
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
  Page page;                               // the current segment's, which the readers below fill
  std::optional<TreeStateTracker> at_cut;  // as the last segment left it; none before the first
  bool unsure = false;
  std::size_t head_insertion = 0;
};

SegmentReader::SegmentReader() : state_(std::make_unique<State>()) {}
SegmentReader::SegmentReader(const SegmentReader& other)
    : state_(std::make_unique<State>(*other.state_)) {}
SegmentReader& SegmentReader::operator=(const SegmentReader& other) {
  if (this != &other) state_ = std::make_unique<State>(*other.state_);
  return *this;
}
SegmentReader::SegmentReader(SegmentReader&&) noexcept = default;
SegmentReader& SegmentReader::operator=(SegmentReader&&) noexcept = default;
SegmentReader::~SegmentReader() = default;

SegmentReader::Segment SegmentReader::Read(std::string_view bytes, bool last, bool texts) {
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
  // Each segment alone: a refusal, a part to set aside or unusual bytes
  // send the whole page to the tree builder, which decides.
  if (PageRefusals refusals = FindRefusals(bytes.substr(skipped));
      !refusals.refused.empty() || !refusals.parts.empty()) {
    segment.refused = true;
    return unsure(refusals.refused.empty() ? std::move(refusals.parts.front().why)
                                           : std::move(refusals.refused));
  }
  if (const char* why = UnusualBytes(bytes.substr(skipped))) return unsure(why);
  std::optional<TreeStateTracker> reader;
  if (first) {
    reader.emplace(bytes, skipped, page);
  } else {
    reader.emplace(*state.at_cut);
    reader->Resume(bytes, page);
  }
  reader->MapTexts(texts);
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