// Refusal(): how deep the parser will nest a page's elements, told before
// either reader builds anything.
#include "html/tree_reader/nesting_estimate.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "html/page.h"
#include "html/page_reader.h"
#include "html/tag_scan.h"

namespace brezlin::pages {
namespace {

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
  // With `set_aside`, the parts that make a page unreadable are listed as
  // UnreadParts instead, wherever they can be: an element nested deeper than
  // kSetAsideDepth with all it holds, SVG or MathML that gumbo would fail
  // on, a start tag of too many attributes.
  NestingEstimate(std::size_t limit, bool set_aside) : limit_(limit), set_aside_(set_aside) {}

  std::vector<UnreadPart> TakeParts() { return std::move(parts_); }

  // Whether gumbo picks an insertion mode by an open element of this name.
  static bool NamesMode(GumboTag tag) { return Has(tag, kNamesMode); }

  // Why the parser should not see `html`: it nests elements deeper than
  // the limit somewhere, or an element has more than kMaxAttributes
  // attributes. Empty when neither.
  std::string Refusal(std::string_view html) {
    html_ = html;
    std::size_t at = 0;
    copies_allowed_ = kCopiesAllowedFor(html_.size());
    while (!too_deep_ && !too_many_attributes_ && !misread_ && !too_many_copies_ &&
           at < html_.size()) {
      const std::size_t tag = html_.find('<', at);
      // Text, which takes copies of the formatting elements left open.
      token_begin_ = at;
      if (tag != at) Reconstruct();
      if (tag == std::string_view::npos) break;
      token_begin_ = tag;
      at = Markup(tag);
    }
    if (region_root_ != kNoRegion) EndRegion(html_.size());
    // A part set aside as a comment needs room for one.
    for (const UnreadPart& part : parts_) {
      if (!part.attributes_only && part.source.size() < kShortestComment) {
        too_deep_ = too_deep_ || part.why == std::string_view(kNestedTooDeep);
        misread_ = misread_ || part.why == kMisreadForeignName;
      }
    }
    if (too_deep_) return std::string(kNestedTooDeep);
    if (misread_) return std::string(kMisreadForeignName);
    if (too_many_attributes_) return std::string(kTooManyAttributes);
    if (too_many_copies_) return std::string(kCopiedFormatting);
    return {};
  }

 private:
  enum Trait : unsigned {
    kVoid = 1u << 0,               // never has content: br, img, ...
    kSpecial = 1u << 1,            // "special" in HTML's tree construction
    kScope = 1u << 2,              // ends the default scope: td, table, object, ...
    kClosesP = 1u << 3,            // its start tag closes an open p
    kRawText = 1u << 4,            // its content is text up to its end tag
    kFormatting = 1u << 5,         // b, i, a, font, ...: closed by the adoption agency
    kBreaksOut = 1u << 6,          // its start tag ends SVG or MathML
    kIntegration = 1u << 7,        // inside SVG or MathML, holds HTML again
    kTablePart = 1u << 8,          // only inside a table
    kNamesMode = 1u << 9,          // gumbo picks an insertion mode by this name
    kMarksScope = 1u << 10,        // puts a marker in the list of active formatting elements
    kAttributesMatter = 1u << 11,  // its attributes change how the page or its text reads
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
    mark(kAttributesMatter, {GUMBO_TAG_HTML, GUMBO_TAG_BODY, GUMBO_TAG_META, GUMBO_TAG_BASE,
                             GUMBO_TAG_INPUT, GUMBO_TAG_ANNOTATION_XML, GUMBO_TAG_SCRIPT});
    mark(kMarksScope, {GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TD,
                       GUMBO_TAG_TH, GUMBO_TAG_CAPTION, GUMBO_TAG_TEMPLATE});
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
      token_end_ = scanned.end;
      EndTag(tag);
      root_ends_here_ = false;
      return scanned.end;
    }
    // The parser compares each attribute with those before it, and a second
    // <html> or <body> adds its attributes to the first.
    std::size_t attributes = scanned.attributes;
    if (tag == GUMBO_TAG_HTML) attributes = html_attributes_ += scanned.attributes;
    if (tag == GUMBO_TAG_BODY) attributes = body_attributes_ += scanned.attributes;
    if (attributes > kMaxAttributes && region_root_ == kNoRegion) {
      const std::string_view whole = html_.substr(name - 1, scanned.end - (name - 1));
      // Read as a tag of no attributes, the element stays where it is, but
      // for those whose attributes decide how the page reads.
      if (set_aside_ && !Has(tag, kAttributesMatter) && !HoldsOptOut(whole)) {
        parts_.push_back({{name - 1, scanned.end}, std::string(kTooManyAttributes), true});
      } else {
        too_many_attributes_ = true;
      }
    }
    attributes_ = html_.substr(scanned.name_end, scanned.end - scanned.name_end);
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
    if (Has(tag, kNamesMode) && (Open(GUMBO_TAG_SVG) > 0 || Open(GUMBO_TAG_MATH) > 0) &&
        region_root_ == kNoRegion) {
      if (!set_aside_) {
        misread_ = true;
        return after;
      }
      // The outermost SVG or MathML element goes aside with all it holds.
      std::size_t root = stack_.size();
      for (const GumboTag foreign : {GUMBO_TAG_SVG, GUMBO_TAG_MATH}) {
        if (!open_[foreign].empty()) root = std::min(root, open_[foreign].front());
      }
      BeginRegion(root, kMisreadForeignName);
    }
    if (InForeignContent()) {
      if (!Has(tag, kBreaksOut)) {
        if (!self_closing) Push(tag);
        return after;
      }
      PopTo(std::max(Open(GUMBO_TAG_SVG), Open(GUMBO_TAG_MATH)));
    }
    if (Has(tag, kClosesP)) CloseP();
    // Phrasing content takes copies of the formatting elements left open;
    // blocks do not (their text does).
    if (!Has(tag, kSpecial) || Has(tag, kFormatting)) Reconstruct();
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
    // A region set aside is read as a comment: what it holds is not followed.
    if (Has(tag, kFormatting) && region_root_ == kNoRegion) Activate(tag);
    if (Has(tag, kMarksScope)) active_.push_back({GUMBO_TAG_UNKNOWN, {}, kOffStack});
    if (Has(tag, kRawText)) return RawTextEnd(after, tag);
    return after;
  }

  void EndTag(GumboTag tag) {
    const std::size_t open = Open(tag);
    if (open == 0) return;
    // The region's root ends after its own end tag; anything else that ends
    // it leaves that tag out of it.
    root_ends_here_ = region_root_ != kNoRegion && open - 1 == region_root_;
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
      Deactivate(tag);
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
    starts_.push_back(token_begin_);
    open_[tag].push_back(position);
    if (Has(tag, kSpecial)) specials_.push_back(position);
    if (Has(tag, kSpecial) && tag != GUMBO_TAG_ADDRESS && tag != GUMBO_TAG_DIV &&
        tag != GUMBO_TAG_P) {
      stoppers_.push_back(position);
    }
    if (Has(tag, kScope)) scopes_.push_back(position);
    if (Has(tag, kIntegration)) integration_.push_back(position);
    if (!set_aside_) {
      too_deep_ = too_deep_ || stack_.size() > limit_;
    } else if (stack_.size() > kSetAsideDepth && region_root_ == kNoRegion) {
      BeginRegion(kSetAsideDepth, kNestedTooDeep);
    }
  }

  // A region set aside from the start tag of the element at stack position
  // `root` to where that element ends.
  void BeginRegion(std::size_t root, std::string_view why) {
    region_root_ = root;
    region_begin_ = starts_[root];
    region_why_ = why;
  }

  void EndRegion(std::size_t end) {
    // What the region holds is read as none of it: the parts found in it,
    // the last ones found.
    while (!parts_.empty() && parts_.back().source.begin >= region_begin_) parts_.pop_back();
    parts_.push_back({{region_begin_, end}, std::string(region_why_), false});
    region_root_ = kNoRegion;
  }

  // The list of active formatting elements, as far as copies go: each
  // formatting element, or a marker (td, th, caption, object, ...: no copy
  // reaches past one), with where it stands on the stack or kOffStack once
  // a block's end took it off. Attributes are compared as written.
  struct Active {
    GumboTag tag;  // GUMBO_TAG_UNKNOWN for a marker
    std::string_view attributes;
    std::size_t position;
  };
  static constexpr std::size_t kOffStack = static_cast<std::size_t>(-1);

  // A formatting element just pushed; the parser keeps no more than three
  // alike since the last marker.
  void Activate(GumboTag tag) {
    std::size_t alike = 0;
    std::size_t first = active_.size();
    for (std::size_t k = active_.size(); k-- > 0 && active_[k].tag != GUMBO_TAG_UNKNOWN;) {
      if (active_[k].tag == tag && active_[k].attributes == attributes_) {
        ++alike;
        first = k;
      }
    }
    if (alike >= 3) active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(first));
    active_.push_back({tag, attributes_, stack_.size() - 1});
  }

  // Its end tag takes the last formatting element of the name off the list.
  void Deactivate(GumboTag tag) {
    for (std::size_t k = active_.size(); k-- > 0 && active_[k].tag != GUMBO_TAG_UNKNOWN;) {
      if (active_[k].tag == tag) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
        return;
      }
    }
  }

  // Copies of the formatting elements taken off the stack since the last
  // marker, pushed again as the parser does before text and phrasing.
  void Reconstruct() {
    if (region_root_ != kNoRegion) return;
    std::size_t first = active_.size();
    while (first > 0 && active_[first - 1].tag != GUMBO_TAG_UNKNOWN &&
           active_[first - 1].position == kOffStack) {
      --first;
    }
    for (std::size_t k = first; k < active_.size(); ++k) {
      Push(active_[k].tag);
      active_[k].position = stack_.size() - 1;
      too_many_copies_ = too_many_copies_ || ++copies_ > copies_allowed_;
    }
  }

  void Pop() {
    const std::size_t position = stack_.size() - 1;
    if (position == region_root_) EndRegion(root_ends_here_ ? token_end_ : token_begin_);
    starts_.pop_back();
    if (Has(stack_.back(), kFormatting)) {
      for (std::size_t k = active_.size(); k-- > 0;) {
        if (active_[k].position == position) {
          active_[k].position = kOffStack;
          break;
        }
      }
    }
    // A marker goes with its element, and the formatting elements after it.
    if (Has(stack_.back(), kMarksScope)) {
      while (!active_.empty()) {
        const bool marker = active_.back().tag == GUMBO_TAG_UNKNOWN;
        active_.pop_back();
        if (marker) break;
      }
    }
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

  static constexpr std::size_t kNoRegion = static_cast<std::size_t>(-1);
  // "<!---->", the form a region set aside takes.
  static constexpr std::size_t kShortestComment = 7;

  static bool HoldsOptOut(std::string_view tag) {
    constexpr std::string_view kOptOut = "data-brezlin-skip";
    for (std::size_t at = 0; at + kOptOut.size() <= tag.size(); ++at) {
      if (EqualsIgnoringCase(tag.substr(at, kOptOut.size()), kOptOut)) return true;
    }
    return false;
  }

  std::size_t limit_;
  bool set_aside_ = false;
  std::vector<UnreadPart> parts_;
  std::vector<std::size_t> starts_;  // where each element of stack_ starts
  std::size_t token_begin_ = 0;      // of the markup or text being read
  std::size_t token_end_ = 0;        // of an end tag being read
  bool root_ends_here_ = false;
  std::size_t region_root_ = kNoRegion;
  std::size_t region_begin_ = 0;
  std::string_view region_why_;
  std::string_view html_;
  TagNames tag_names_;
  bool too_deep_ = false;
  bool too_many_attributes_ = false;
  bool misread_ = false;
  bool too_many_copies_ = false;
  std::size_t copies_ = 0;
  std::size_t copies_allowed_ = 0;
  std::string_view attributes_;  // of the start tag being read
  std::vector<Active> active_;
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

}  // namespace

bool NamesInsertionMode(GumboTag tag) { return NestingEstimate::NamesMode(tag); }

std::string Refusal(std::string_view body) {
  return NestingEstimate(kMaxNesting, /*set_aside=*/false).Refusal(body);
}

PageRefusals FindRefusals(std::string_view body) {
  NestingEstimate estimate(kMaxNesting, /*set_aside=*/true);
  PageRefusals found;
  found.refused = estimate.Refusal(body);
  if (found.refused.empty()) found.parts = estimate.TakeParts();
  return found;
}

}  // namespace brezlin::pages
