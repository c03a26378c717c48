// A tokenizer for HTML as the WHATWG standard reads it, with the byte range
// of every token, for the fast page reader (fast_reader/). It reads
// what real pages hold the way gumbo does; where a rare shape could be read
// another way by gumbo's older rules (a NUL, a reference without ";", the
// end of the input inside a tag, "</>", ...), it stops and says why, and the
// page goes to the tree builder.
//   HtmlTokenizer tokenizer(bytes, 0);
//   for (HtmlToken token; tokenizer.Next(token) && token.kind != HtmlTokenKind::kEnd;) { ... }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "html/page.h"

namespace brezlin::pages {

struct HtmlAttribute {
  std::string name;  // ASCII lowercase
  ByteRange name_range;
  ByteRange whole;   // from the name to the end of the value, quotes included
  ByteRange value;   // without quotes; the name's when there is no value, as gumbo has it
  std::string text;  // the value, references decoded and CR LF read as LF (see HtmlTokenizer)
};

enum class HtmlTokenKind { kText, kStartTag, kEndTag, kComment, kDoctype, kEnd };

struct HtmlToken {
  HtmlTokenKind kind = HtmlTokenKind::kEnd;
  ByteRange source;          // the whole token
  std::string name;          // tags: ASCII lowercase
  std::string_view written;  // tags: the name as written
  bool self_closing = false;
  std::vector<HtmlAttribute> attributes;
  // Text and comments: the decoded text and the bytes it comes from (a
  // comment's between its "<!--" and "-->").
  std::string text;
  ByteRange text_range;
  // Doctypes: "<!DOCTYPE html>" with no identifiers (the page is read in no-quirks mode).
  bool plain_html_doctype = false;
};

// How the text after a start tag is read.
enum class TextModel { kData, kRcdata, kRawtext, kScriptData };

class HtmlTokenizer {
 public:
  // Reads `bytes` from `begin` (after a byte order mark). Without `values`,
  // attribute values are only read for what the tokenizer is not sure of,
  // and HtmlAttribute::text stays empty: a reader of texts alone skips
  // copying them.
  HtmlTokenizer(std::string_view bytes, std::size_t begin, bool values = true)
      : bytes_(bytes), at_(begin), values_(values) {}

  // The next token; false when this tokenizer is not sure to read the next
  // bytes as gumbo does (Unsure() says why). After kEnd, kEnd again.
  bool Next(HtmlToken& token);

  // How to read from here on, until the end tag of `element` (for kRcdata,
  // kRawtext and kScriptData).
  void Read(TextModel model, std::string_view element) {
    model_ = model;
    element_ = element;
  }

  [[nodiscard]] const char* Unsure() const { return unsure_; }
  // Whether the bytes ran out inside a token, where more bytes could end it.
  [[nodiscard]] bool StoppedAtInputEnd() const { return at_input_end_; }

 private:
  bool Fail(const char* why) {
    unsure_ = why;
    return false;
  }
  bool FailAtEnd(const char* why) {
    at_input_end_ = true;
    return Fail(why);
  }
  bool Markup(HtmlToken& token);
  bool Tag(HtmlToken& token, bool end_tag);
  bool Attributes(HtmlToken& token);
  bool Comment(HtmlToken& token);
  bool BogusComment(HtmlToken& token, std::size_t content);
  bool Doctype(HtmlToken& token);
  bool DataText(HtmlToken& token);
  bool ElementText(HtmlToken& token);
  // Appends the decoded text of bytes_[from, to); references when `references`.
  bool Decode(std::size_t from, std::size_t to, bool references, bool attribute, std::string& out);
  // True when bytes_[at] starts "</" + element_ + a delimiter.
  [[nodiscard]] bool AtEndTag(std::size_t at) const;
  // Where script data ends: at its end tag, or npos at the input's end.
  [[nodiscard]] std::size_t ScriptDataEnd(std::size_t from) const;

  std::string_view bytes_;
  std::size_t at_;
  TextModel model_ = TextModel::kData;
  std::string element_;
  bool values_;
  std::string unused_value_;  // where values go when they are not kept, reused
  // The attribute names of a tag with more than kNamesSearchedInTurn, reused.
  static constexpr std::size_t kNamesSearchedInTurn = 16;
  std::unordered_set<std::string> names_;
  const char* unsure_ = nullptr;
  bool at_input_end_ = false;
};

}  // namespace brezlin::pages
