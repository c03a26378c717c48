// PageBuilder
//
// What the fast reader's tracker tells of each token, turned into the page
// model: the walk over the tree that the tracker does not build, as
// tree_reader/walker.cpp walks gumbo's. The tracker owns the stack of open
// elements and hands it in; the builder keeps the texts, links, places left
// alone, opt-outs and where the head's script goes. Internal to fast_reader/.
//   PageBuilder builder(bytes, skipped, page, texts);
//   builder.Enter(stack, open, &token, /*as_written=*/true);
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/fast_reader/tag_table.h"
#include "html/page.h"
#include "html/page_reader.h"
#include "html/tokenizer.h"
#include "obfuscation.h"
#include "reveal.h"

namespace brezlin::pages::fast_reader {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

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

inline std::optional<LeftAloneKind> PlaceOf(std::string_view name) {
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

inline bool DecodesReferences(LeftAloneKind kind) {
  return kind != LeftAloneKind::kScript && kind != LeftAloneKind::kStyle &&
         kind != LeftAloneKind::kRawText && kind != LeftAloneKind::kComment;
}

inline bool IsWhitespace(std::string_view text) {
  return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

inline std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) + 1 - begin);
}

class PageBuilder {
 public:
  PageBuilder(std::string_view bytes, std::size_t skipped, Page& page, PageTexts* texts)
      : bytes_(bytes), skipped_(skipped), page_(&page), texts_(texts) {}

  void BodyChild(const std::vector<Open>& stack, std::size_t begin) {
    if (!body_first_child_ && stack.size() >= 1 && stack.back().tag == Tag::kBody) {
      body_first_child_ = begin;
    }
  }

  // As the walk enters an element.
  void Enter(const std::vector<Open>& stack, Open& open, const HtmlToken* token, bool as_written) {
    // Our reveal element is inline, so protecting keeps the stretch.
    open.breaks = open.foreign || !(IsInline(open.name) || open.name == kRevealElement);
    if (skip_ != kNone) return;
    if (open.tag == Tag::kHeadVoid && !stack.empty() && stack.back().tag == Tag::kHead &&
        texts_ == nullptr) {
      Policy(*token);
    }
    if (token != nullptr) {
      for (const HtmlAttribute& attribute : token->attributes) {
        if (attribute.name == "data-brezlin-skip") {
          skip_ = stack.size();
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
        page_->left_alone.push_back({*kind, {}, {token->source.begin, token->source.end}, {}});
        place_ = page_->left_alone.size() - 1;
        open.place = place_;
      }
    }
    open.number = next_element_++;
  }

  void Leave(const std::vector<Open>& stack, Open& open, std::size_t end,
             std::optional<std::size_t> after_end_tag) {
    if (skip_ != kNone) {
      if (stack.size() - 1 == skip_) {
        if (skip_listed_) page_->opt_outs.push_back({skip_begin_, end});
        skip_ = kNone;
      }
      return;
    }
    if (open.place != kNone) {
      page_->left_alone[open.place].source.end = end;
      place_ = kNone;
    }
    if (open.link != kNone) page_->links[open.link].after_end_tag = after_end_tag;
    if (open.decoy) {
      decoy_ = false;
    } else if (open.breaks) {
      break_pending_ = true;
    }
  }

  // A policy the page sets for itself, also in an opt-out.
  void Policy(const HtmlToken& token) {
    if (token.name == "base") {
      for (const HtmlAttribute& attribute : token.attributes) {
        if (attribute.name == "href" && !page_->base_href) page_->base_href = attribute.text;
      }
      return;
    }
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
      page_->content_security_policies.push_back(content->text);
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
        found.start_tag_begin = token.source.begin;
        found.start_tag_end = token.source.end;
        if (place_ != kNone) found.left_alone = place_;
        page_->links.push_back(std::move(found));
        open.link = page_->links.size() - 1;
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
      page_->left_alone.push_back(std::move(place));
    }
  }

  // Text goes into the current node. Gumbo joins the text of tokens that
  // nothing stands between in its tree (whitespace on either side of
  // "</body>"), source range and all, so text waits here until the next
  // element or comment.
  bool Text(const std::vector<Open>& stack, HtmlToken& token) {
    if (pending_ && pending_depth_ == stack.size()) {
      pending_text_ += token.text;
      return true;
    }
    Flush(stack);
    pending_ = true;
    pending_depth_ = stack.size();
    pending_text_ = std::move(token.text);
    pending_range_ = token.text_range;
    // Gumbo's text starts at the LF of a CR LF.
    if (bytes_.substr(pending_range_.begin, 2) == "\r\n") ++pending_range_.begin;
    return true;
  }

  // Gumbo's text ends where the token that ends it starts.
  void Flush(const std::vector<Open>& stack) {
    if (!pending_) return;
    pending_ = false;
    pending_range_.end = token_begin_;
    const Open& parent = stack[pending_depth_ - 1];
    if (parent.tag == Tag::kHead) head_last_child_end_ = pending_range_.end;
    if (parent.tag == Tag::kBody && !IsWhitespace(pending_text_))
      BodyChild(stack, pending_range_.begin);
    if (skip_ != kNone || off_begin_ || !map_texts_) return;
    if (texts_ != nullptr) {
      GiveText();
      return;
    }
    if (place_ != kNone) {
      LeftAlonePlace& place = page_->left_alone[place_];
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
      page_->runs.push_back({std::move(piece), stretch_, parent.number, decoy_});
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
      references = DecodesReferences(page_->left_alone[place_].kind);
      markup = PlaceHoldsMarkup(page_->left_alone[place_].kind);
    }
    MapTextPieces(bytes_, pending_range_, pending_text_, references, markup, pieces_);
    for (MappedText& piece : pieces_) texts_->Text(std::move(piece));
  }

  bool Comment(const std::vector<Open>& stack, const HtmlToken& token) {
    Flush(stack);
    if (!stack.empty()) {
      if (stack.back().tag == Tag::kHead) head_last_child_end_ = token.source.end;
      BodyChild(stack, token.source.begin);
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
      if (off_begin_) page_->opt_outs.push_back({*off_begin_, token.source.end});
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
    page_->left_alone.push_back(std::move(place));
    return true;
  }

  // Where the head's script goes.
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

  // Where the head ends, as the tracker meets it.
  void HeadStartTag(std::size_t end) { head_start_end_ = end; }
  void HeadEndTag(std::size_t begin) { head_end_tag_ = begin; }
  void HeadChildEnds(std::size_t end) { head_last_child_end_ = end; }
  void BodyStartTag(std::size_t begin) { body_start_ = begin; }

  // Text ends where the next token begins.
  void TokenAt(std::size_t begin) { token_begin_ = begin; }

  // A comment after the body: a child of html, or of the document, which
  // the walk reaches after the body.
  void TrailingComment(const std::vector<Open>& stack, const HtmlToken& token) {
    Flush(stack);
    trailing_comments_.push_back(token);
  }

  // Gumbo takes a form off the stack with its last text still to insert:
  // that text goes to the form's parent. Whether text waits at `depth`,
  // which then waits for nothing until TextGoesTo().
  bool SetAsideText(std::size_t depth) {
    const bool waiting = pending_ && pending_depth_ == depth;
    pending_ = false;
    return waiting;
  }
  void TextGoesTo(std::size_t depth) {
    pending_ = true;
    pending_depth_ = depth;
  }

  // Whether the element at `depth` of the stack is an opt-out.
  bool IsOptOut(std::size_t depth) const { return depth == skip_; }
  bool InOptOutElement() const { return skip_ != kNone; }
  bool InPlace() const { return place_ != kNone; }

  // Whether where the head's script goes is settled for good.
  bool HeadSettled() const {
    if (head_seen_ && (head_end_tag_ || head_start_end_ || head_last_child_end_ != kNone)) {
      return true;
    }
    return body_seen_ && (body_start_ || body_first_child_);
  }

  // The opt-out still open, as where it started (wrapped below 0 when that
  // was before these bytes).
  std::optional<std::size_t> OpenOptOut() const {
    if (off_begin_) return off_begin_;
    if (skip_ != kNone && skip_listed_) return skip_begin_;
    return std::nullopt;
  }

  // What the page gets once every element is closed.
  bool Finish(const std::vector<Open>& stack) {
    for (const HtmlToken& comment : trailing_comments_) {
      if (!Comment(stack, comment)) return false;
    }
    if (off_begin_) page_->opt_outs.push_back({*off_begin_, bytes_.size()});
    page_->head_insertion = HeadInsertion();
    return true;
  }

  // Without texts, the page gets no runs and its places no texts: for a
  // segment that holds no candidate, where they would not be looked at.
  void MapTexts(bool map) { map_texts_ = map; }

  // Goes on with `bytes`, which follow the bytes read so far at a cut, into
  // `page`: offsets kept from before count from the new start (wrapping
  // below it).
  void Resume(std::string_view bytes, Page& page) {
    page_ = &page;
    const std::size_t shift = bytes_.size();
    const auto move = [shift](std::size_t& offset) {
      if (offset != kNone) offset -= shift;
    };
    const auto move_optional = [shift](std::optional<std::size_t>& offset) {
      if (offset) *offset -= shift;
    };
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
    token_begin_ = 0;
  }

 private:
  std::string_view bytes_;
  std::size_t skipped_;
  Page* page_;  // the current segment's
  bool map_texts_ = true;
  PageTexts* texts_;  // where texts go rather than into page_, if anywhere
  std::vector<HtmlToken> trailing_comments_;
  std::size_t token_begin_ = 0;
  bool pending_ = false;
  std::size_t pending_depth_ = 0;
  std::string pending_text_;
  std::vector<MappedText> pieces_;  // MapTextPieces()'s, reused
  ByteRange pending_range_;
  // The walk's state (tree_reader/walker.cpp's Walker).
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

}  // namespace brezlin::pages::fast_reader
