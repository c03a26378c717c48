// WalkTree(): the page model read off gumbo's tree.
#include "html/tree_reader/walker.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "html/page_reader.h"
#include "html/tag_scan.h"
#include "obfuscation.h"
#include "reveal.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

constexpr std::string_view kSkipAttribute = "data-brezlin-skip";
constexpr std::string_view kOffComment = "brezlin:off";
constexpr std::string_view kOnComment = "brezlin:on";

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
    // Shown as nothing: where protect puts its own style and script, the
    // text around them reads as before they were there.
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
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
    if ((element.tag == GUMBO_TAG_META || element.tag == GUMBO_TAG_BASE) &&
        node->parent != nullptr && node->parent->type == GUMBO_NODE_ELEMENT &&
        node->parent->v.element.tag == GUMBO_TAG_HEAD) {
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
    if (element.tag == GUMBO_TAG_BASE) {
      const GumboAttribute* href = gumbo_get_attribute(&element.attributes, "href");
      if (href != nullptr && !page_.base_href) page_.base_href = href->value;
      return;
    }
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
        found.href = MapText(bytes_, value_range, value, true);
        found.href_attribute = whole;
        found.start_tag_begin = start_tag->begin;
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
      place.texts.push_back(MapText(bytes_, value_range, value, true));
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
    place.texts.push_back(MapText(bytes_, {begin, end}, comment.text, false));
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
      MapTextPieces(bytes_, *range, decoded, cdata || DecodesReferences(place.kind),
                    !cdata && PlaceHoldsMarkup(place.kind), pieces_);
      for (MappedText& piece : pieces_) {
        place.texts.push_back(std::move(piece));
      }
      return;
    }
    if (break_pending_) {
      ++stretch_;
      break_pending_ = false;
    }
    MapTextPieces(bytes_, *range, decoded, !cdata, !cdata, pieces_);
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
  std::vector<MappedText> pieces_;  // MapTextPieces()'s, reused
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

}  // namespace

void WalkTree(const GumboNode* document, std::string_view bytes, std::size_t skipped, Page& page) {
  Walker walker(bytes, skipped, page);
  walker.Walk(document);
  page.head_insertion = walker.HeadInsertion();
}

}  // namespace brezlin::pages
