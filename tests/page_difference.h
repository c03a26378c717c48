// The first field in which two pages differ, for the tests, the fuzzer and
// the tools that hold the fast page reader against gumbo's tree.
#pragma once

#include <sstream>
#include <string>

#include "html/page.h"

namespace brezlin::pages {

// Compares two parsed pages field by field and words the first mismatch as text for a failure
// report. PageDifference walks the runs, then the links, then the left-alone places, and after
// them the fields that stand once per page. It leaves at the first mismatch, so a later one shows
// only once the earlier is gone. Same decides whether two mapped texts are equal, and Describe
// prints one for the message.
inline std::string Describe(const MappedText& text) {
  std::ostringstream out;
  out << '"' << text.text << "\" [" << text.source.begin << ',' << text.source.end << ") exact "
      << text.exact << " anchors";
  for (const MappedText::Anchor& anchor : text.anchors)
    out << ' ' << anchor.text << ':' << anchor.source;
  return out.str();
}

// Equal means the same text, source range, exact flag and anchors, pair by pair in order. The
// anchor counts are compared first, which keeps b.anchors[k] in range in the loop.
inline bool Same(const MappedText& a, const MappedText& b) {
  if (a.text != b.text || a.source != b.source || a.exact != b.exact ||
      a.anchors.size() != b.anchors.size()) {
    return false;
  }
  for (std::size_t k = 0; k < a.anchors.size(); ++k) {
    if (a.anchors[k].text != b.anchors[k].text || a.anchors[k].source != b.anchors[k].source) {
      return false;
    }
  }
  return true;
}

// Empty when `fast` and `tree` are equal field by field, else the first difference.
inline std::string PageDifference(const Page& fast, const Page& tree) {
  std::ostringstream out;
  // Returns true when the numbers differ, with the message already written to `out`, so the caller
  // has only to return it.
  const auto count = [&out](const char* what, std::size_t a, std::size_t b) {
    if (a == b) return false;
    out << what << ": " << a << " fast, " << b << " tree";
    return true;
  };
  // Entries both pages have are compared before the lengths, so the report names the first entry
  // that went astray. With 3 runs against 4 and the first three equal, the answer is "runs: 3
  // fast, 4 tree".
  const std::size_t runs = std::min(fast.runs.size(), tree.runs.size());
  for (std::size_t k = 0; k < runs; ++k) {
    const TextRun& a = fast.runs[k];
    const TextRun& b = tree.runs[k];
    if (!Same(a.text, b.text) || a.stretch != b.stretch || a.parent != b.parent ||
        a.decoy != b.decoy || a.moved != b.moved) {
      out << "run " << k << ": fast " << Describe(a.text) << " stretch " << a.stretch << " parent "
          << a.parent << " decoy " << a.decoy << " moved " << a.moved << "; tree "
          << Describe(b.text) << " stretch " << b.stretch << " parent " << b.parent << " decoy "
          << b.decoy << " moved " << b.moved;
      return out.str();
    }
  }
  if (count("runs", fast.runs.size(), tree.runs.size())) return out.str();
  const std::size_t links = std::min(fast.links.size(), tree.links.size());
  for (std::size_t k = 0; k < links; ++k) {
    const Link& a = fast.links[k];
    const Link& b = tree.links[k];
    // after_end_tag is compared as an optional, so an absent one differs from a 0, though the
    // message prints both as 0.
    if (a.tag != b.tag || !Same(a.href, b.href) || a.href_attribute != b.href_attribute ||
        a.start_tag_begin != b.start_tag_begin || a.start_tag_end != b.start_tag_end ||
        a.after_end_tag != b.after_end_tag || a.left_alone != b.left_alone) {
      out << "link " << k << ": fast " << Describe(a.href) << " attribute ["
          << a.href_attribute.begin << ',' << a.href_attribute.end << ") start tag end "
          << a.start_tag_end << " after end tag " << a.after_end_tag.value_or(0) << "; tree "
          << Describe(b.href) << " attribute [" << b.href_attribute.begin << ','
          << b.href_attribute.end << ") start tag end " << b.start_tag_end << " after end tag "
          << b.after_end_tag.value_or(0);
      return out.str();
    }
  }
  if (count("links", fast.links.size(), tree.links.size())) return out.str();
  const std::size_t places = std::min(fast.left_alone.size(), tree.left_alone.size());
  for (std::size_t k = 0; k < places; ++k) {
    const LeftAlonePlace& a = fast.left_alone[k];
    const LeftAlonePlace& b = tree.left_alone[k];
    // The equal text counts are part of `same`, so the loop below never indexes past the end of
    // b.texts.
    bool same = a.kind == b.kind && a.attribute == b.attribute && a.source == b.source &&
                a.texts.size() == b.texts.size();
    for (std::size_t t = 0; same && t < a.texts.size(); ++t) same = Same(a.texts[t], b.texts[t]);
    if (!same) {
      out << "left-alone place " << k << ": fast " << DescribePlace(a.kind, a.attribute) << " ["
          << a.source.begin << ',' << a.source.end << ") " << a.texts.size() << " texts"
          << (a.texts.empty() ? "" : " first " + Describe(a.texts[0])) << "; tree "
          << DescribePlace(b.kind, b.attribute) << " [" << b.source.begin << ',' << b.source.end
          << ") " << b.texts.size() << " texts"
          << (b.texts.empty() ? "" : " first " + Describe(b.texts[0]));
      return out.str();
    }
  }
  if (count("left-alone places", fast.left_alone.size(), tree.left_alone.size())) return out.str();
  // From here on the fields belong to the whole page, and several messages name just the field,
  // without its values.
  if (fast.opt_outs != tree.opt_outs) return "opt-outs differ";
  if (fast.unbalanced != tree.unbalanced) return "unbalanced ranges differ";
  if (count("head insertion", fast.head_insertion, tree.head_insertion)) return out.str();
  if (fast.utf8_bom != tree.utf8_bom) return "byte order mark differs";
  if (fast.content_security_policies != tree.content_security_policies)
    return "content security policies differ";
  if (fast.base_href != tree.base_href) return "base URLs differ";
  // Compared last: differing refusals are reported only when everything before them agrees.
  if (fast.refused != tree.refused)
    return "refused: \"" + fast.refused + "\" fast, \"" + tree.refused + "\" tree";
  return {};
}

}  // namespace brezlin::pages
