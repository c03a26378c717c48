/*
 * Works out which character encoding a page's bytes are in and converts them to UTF-8, keeping for
 * each output byte the offset in the page it came from. A byte order mark decides first, then a
 * label given by the caller, then a meta element found by Prescanner in the first 1024 bytes.
 * Labels lead through kLabels to a name, and the name through Info() to the row of kEncodings that
 * tells DecodePage which iconv converter to open. Decoder then drives that converter a character
 * at a time, and PageOffset leads from a position in the result back to the page.
 */
#include "text/encoding.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "utf8.h"

namespace brezlin::pages {
namespace {

// Decides how Decoder::Run cuts the input: kStateful sends everything to iconv, the other two copy
// runs of ASCII directly, and kSingleByte also limits each iconv call to one byte of input.
enum class Shape {
  // One byte a character. Converted a byte at a time, since glibc's
  // windows-1255 and windows-1258 hold a letter back to join it with a
  // following accent, which browsers do not.
  kSingleByte,
  // A byte below 0x80 that starts a character is always that ASCII
  // character, so runs of ASCII need no conversion.
  kAsciiStarts,
  // Shift states or code units: every character goes through iconv.
  kStateful,
};

// How browsers read an encoding, and the name glibc's iconv knows it by.
struct EncodingInfo {
  Encoding encoding;
  // nullptr where there is nothing to convert: replacement, and
  // x-user-defined, which the prescan turns into windows-1252. Names after a
  // '|' are tried in turn where the first is unknown: musl's iconv (the
  // WebAssembly build) lacks some of glibc's names.
  const char* iconv_name;
  // Has no effect where iconv_name is nullptr, because DecodePage returns before it makes a
  // Decoder.
  Shape shape;
};

constexpr auto kAscii = EncodingKind::kAsciiCompatible;
constexpr auto kOther = EncodingKind::kOther;

// The encodings of the WHATWG Encoding Standard. Where glibc's converter and
// the browsers' index differ, the nearest one: Shift_JIS is Microsoft's
// code page 932, EUC-KR its 949, GBK is read by the GB18030 decoder.
constexpr EncodingInfo kEncodings[] = {
    {{"UTF-8", EncodingKind::kUtf8}, "UTF-8", Shape::kAsciiStarts},
    {{"IBM866", kAscii}, "IBM866", Shape::kSingleByte},
    {{"ISO-8859-2", kAscii}, "ISO-8859-2", Shape::kSingleByte},
    {{"ISO-8859-3", kAscii}, "ISO-8859-3", Shape::kSingleByte},
    {{"ISO-8859-4", kAscii}, "ISO-8859-4", Shape::kSingleByte},
    {{"ISO-8859-5", kAscii}, "ISO-8859-5", Shape::kSingleByte},
    {{"ISO-8859-6", kAscii}, "ISO-8859-6", Shape::kSingleByte},
    {{"ISO-8859-7", kAscii}, "ISO-8859-7", Shape::kSingleByte},
    {{"ISO-8859-8", kAscii}, "ISO-8859-8", Shape::kSingleByte},
    {{"ISO-8859-8-I", kAscii}, "ISO-8859-8", Shape::kSingleByte},
    {{"ISO-8859-10", kAscii}, "ISO-8859-10", Shape::kSingleByte},
    {{"ISO-8859-13", kAscii}, "ISO-8859-13", Shape::kSingleByte},
    {{"ISO-8859-14", kAscii}, "ISO-8859-14", Shape::kSingleByte},
    {{"ISO-8859-15", kAscii}, "ISO-8859-15", Shape::kSingleByte},
    {{"ISO-8859-16", kAscii}, "ISO-8859-16", Shape::kSingleByte},
    {{"KOI8-R", kAscii}, "KOI8-R", Shape::kSingleByte},
    {{"KOI8-U", kAscii}, "KOI8-RU|KOI8-U", Shape::kSingleByte},
    {{"macintosh", kAscii}, "MACINTOSH", Shape::kSingleByte},
    {{"windows-874", kAscii}, "WINDOWS-874", Shape::kSingleByte},
    {{"windows-1250", kAscii}, "WINDOWS-1250", Shape::kSingleByte},
    {{"windows-1251", kAscii}, "WINDOWS-1251", Shape::kSingleByte},
    {{"windows-1252", kAscii}, "WINDOWS-1252", Shape::kSingleByte},
    {{"windows-1253", kAscii}, "WINDOWS-1253", Shape::kSingleByte},
    {{"windows-1254", kAscii}, "WINDOWS-1254", Shape::kSingleByte},
    {{"windows-1255", kAscii}, "WINDOWS-1255", Shape::kSingleByte},
    {{"windows-1256", kAscii}, "WINDOWS-1256", Shape::kSingleByte},
    {{"windows-1257", kAscii}, "WINDOWS-1257", Shape::kSingleByte},
    {{"windows-1258", kAscii}, "WINDOWS-1258", Shape::kSingleByte},
    {{"x-mac-cyrillic", kAscii}, "MAC-UK", Shape::kSingleByte},
    {{"GBK", kOther}, "GB18030", Shape::kAsciiStarts},
    {{"gb18030", kOther}, "GB18030", Shape::kAsciiStarts},
    {{"Big5", kOther}, "BIG5-HKSCS", Shape::kAsciiStarts},
    {{"EUC-JP", kAscii}, "EUC-JP", Shape::kAsciiStarts},
    {{"ISO-2022-JP", kOther}, "ISO-2022-JP", Shape::kStateful},
    {{"Shift_JIS", kOther}, "CP932|SHIFT_JIS", Shape::kAsciiStarts},
    {{"EUC-KR", kAscii}, "CP949", Shape::kAsciiStarts},
    {{"replacement", kOther}, nullptr, Shape::kStateful},
    {{"UTF-16BE", kOther}, "UTF-16BE", Shape::kStateful},
    {{"UTF-16LE", kOther}, "UTF-16LE", Shape::kStateful},
    {{"x-user-defined", kAscii}, nullptr, Shape::kSingleByte},
};

// Compares names exactly, case included, so it takes names from the table and not labels from a
// page. A name it doesn't find gives the first row, which is why UTF-8 has to stay first. The
// reference points into a static table and so can be kept.
const EncodingInfo& Info(std::string_view name) {
  for (const EncodingInfo& info : kEncodings) {
    if (info.encoding.name == name) return info;
  }
  return kEncodings[0];
}

// One row of kLabels. The label must be in lower case, since EncodingForLabel lowers its input
// before it compares. The name must be spelled exactly as in kEncodings, or Info() silently
// answers UTF-8.
struct Label {
  std::string_view label;
  std::string_view name;
};

// Every label of the Encoding Standard, sorted, for a binary search.
constexpr auto kLabels = std::to_array<Label>({
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
});

// The five whitespace characters of HTML; a vertical tab is not among them, and the locale plays
// no part, unlike with std::isspace.
bool IsAsciiWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bytes outside A to Z, those from 0x80 up included, pass through unchanged, so multi-byte text in
// attribute values is not altered.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only the text is lowered, so the prefix must be in lower case already; "<META" matches "<meta",
// but a prefix of "<META" would match nothing.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return a == AsciiLower(b); });
}

// The prescan of the HTML standard: tags, comments and attributes are
// stepped over as a tokenizer would, names and values read in ASCII lower
// case, until a meta names an encoding. Whatever reaches past the end of the
// input (the first 1024 bytes) ends the prescan with nothing.
class Prescanner {
 public:
  explicit Prescanner(std::string_view bytes) : bytes_(bytes) {}

  // Each branch leaves at_ on the last byte of what it stepped over, and the loop's ++at_ moves
  // past it. A byte that starts no markup falls through all branches and is skipped alone.
  std::optional<Encoding> Run() {
    for (; at_ < bytes_.size(); ++at_) {
      const std::string_view rest = bytes_.substr(at_);
      if (rest.starts_with("<!--")) {
        // The search starts at the comment's own dashes, so "<!-->" is a whole comment: "-->" is
        // found at at_ + 2, and end + 2 is its ">".
        const std::size_t end = bytes_.find("-->", at_ + 2);
        if (end == std::string_view::npos) return std::nullopt;
        at_ = end + 2;
      } else if (StartsWithIgnoringCase(rest, "<meta") && rest.size() > 5 &&
                 (IsAsciiWhitespace(rest[5]) || rest[5] == '/')) {
        // Five bytes of "<meta" and the one separator after it. Without that separator, as in
        // "<metadata", the element goes to the branch for ordinary tags.
        at_ += 6;
        const auto found = Meta();
        if (!found) return std::nullopt;  // the input ended
        // A meta that names no usable encoding doesn't end the search; at_ then stands on its ">"
        // and the loop goes on behind it.
        if (*found) return **found;
      } else if (rest.size() >= 2 && rest[0] == '<' &&
                 (IsAsciiAlpha(rest[1]) ||
                  (rest[1] == '/' && rest.size() >= 3 && IsAsciiAlpha(rest[2])))) {
        // The attributes of other tags, closing ones too, are read properly and not skipped up to
        // the next ">", because a quoted value may hold one: in <a title="<meta charset=big5>">
        // there is no meta element.
        const std::size_t end = bytes_.find_first_of("\t\n\f\r >", at_);
        if (end == std::string_view::npos) return std::nullopt;
        at_ = end;
        for (;;) {
          const auto attribute = NextAttribute();
          if (!attribute) return std::nullopt;
          if (!*attribute) break;
        }
      } else if (rest.starts_with("<!") || rest.starts_with("</") || rest.starts_with("<?")) {
        // Declarations, processing instructions and odd closing tags such as "</3>" end at the
        // first ">", whatever quotes they hold. Real comments were taken by the first branch,
        // which must therefore stay ahead of this one.
        const std::size_t end = bytes_.find('>', at_ + 1);
        if (end == std::string_view::npos) return std::nullopt;
        at_ = end;
      }
    }
    return std::nullopt;
  }

 private:
  // Name and value are copies and not views into the input, since both are stored in ASCII lower
  // case. An attribute without "=" has an empty value.
  struct Attribute {
    std::string name;
    std::string value;
  };

  // nullopt at the end of the input; an empty optional inside when the tag
  // has no more attributes.
  std::optional<std::optional<Attribute>> NextAttribute() {
    while (at_ < bytes_.size() && (IsAsciiWhitespace(bytes_[at_]) || bytes_[at_] == '/')) ++at_;
    if (at_ >= bytes_.size()) return std::nullopt;
    // The ">" is not consumed: at_ stays on it, so that the ++at_ in Run steps past it.
    if (bytes_[at_] == '>') return std::optional<Attribute>();
    Attribute attribute;
    for (;; ++at_) {
      if (at_ >= bytes_.size()) return std::nullopt;
      const char c = bytes_[at_];
      // A "=" before any name character does not separate anything; it becomes the first character
      // of the name, so "=a=b" is an attribute "=a" with the value "b".
      if (c == '=' && !attribute.name.empty()) {
        ++at_;
        return Value(std::move(attribute));
      }
      if (IsAsciiWhitespace(c)) break;
      // at_ stays on the "/" or ">", and the next call decides what it means: it skips a "/" and
      // ends the tag at a ">".
      if (c == '/' || c == '>') return std::optional(std::move(attribute));
      attribute.name += AsciiLower(c);
    }
    while (at_ < bytes_.size() && IsAsciiWhitespace(bytes_[at_])) ++at_;
    if (at_ >= bytes_.size()) return std::nullopt;
    // After whitespace, only a "=" still belongs to this name, as in "charset = utf-8". Anything
    // else starts the next attribute, and at_ already stands on it.
    if (bytes_[at_] != '=') return std::optional(std::move(attribute));
    ++at_;
    return Value(std::move(attribute));
  }

  // Expects at_ just past the "=". Takes the attribute by value, fills in its value and hands it
  // back, leaving at_ behind the closing quote or on the byte that ended an unquoted value.
  std::optional<std::optional<Attribute>> Value(Attribute attribute) {
    while (at_ < bytes_.size() && IsAsciiWhitespace(bytes_[at_])) ++at_;
    if (at_ >= bytes_.size()) return std::nullopt;
    const char first = bytes_[at_];
    if (first == '"' || first == '\'') {
      const std::size_t end = bytes_.find(first, at_ + 1);
      // A quote that isn't closed within the input ends the whole prescan, since nothing after it
      // can be told apart from the value.
      if (end == std::string_view::npos) return std::nullopt;
      for (std::size_t i = at_ + 1; i < end; ++i) attribute.value += AsciiLower(bytes_[i]);
      at_ = end + 1;
      return std::optional(std::move(attribute));
    }
    // In "charset=>" the value is empty and the tag ends here.
    if (first == '>') return std::optional(std::move(attribute));
    for (; at_ < bytes_.size(); ++at_) {
      const char c = bytes_[at_];
      // A "/" doesn't end an unquoted value: in "content=text/html" it is part of it.
      if (IsAsciiWhitespace(c) || c == '>') return std::optional(std::move(attribute));
      attribute.value += AsciiLower(c);
    }
    // An unquoted value that runs up to the end may have been cut off there, so it is dropped, not
    // returned as far as it was read.
    return std::nullopt;
  }

  // After "<meta" and one space or "/": the encoding the element names, an
  // empty optional inside when it names none, nullopt at the end of the input.
  std::optional<std::optional<Encoding>> Meta() {
    // Names seen so far in this element. The first of several attributes with the same name
    // counts, the later ones are ignored.
    std::vector<std::string> names;
    bool got_pragma = false;
    // Where the encoding came from: unset while no attribute has given one, true for "content",
    // which counts only beside http-equiv="content-type", and false for "charset", which counts
    // alone. It is checked after the loop because http-equiv may come after content.
    std::optional<bool> need_pragma;
    bool charset_set = false;  // to an encoding, or to failure for an unknown label
    std::optional<Encoding> charset;
    for (;;) {
      auto attribute = NextAttribute();
      if (!attribute) return std::nullopt;
      if (!*attribute) break;
      const Attribute& a = **attribute;
      if (std::find(names.begin(), names.end(), a.name) != names.end()) continue;
      names.push_back(a.name);
      if (a.name == "http-equiv") {
        got_pragma = got_pragma || a.value == "content-type";
      } else if (a.name == "content") {
        // A charset attribute wins over content in either order: if it came first, this test keeps
        // content out, and if it comes later, it overwrites what content set.
        if (!charset_set) {
          if (const auto label = CharsetInContent(a.value)) {
            // An unknown label in content leaves all three variables as they were, unlike one in a
            // charset attribute.
            if (const auto encoding = EncodingForLabel(*label)) {
              charset = encoding;
              charset_set = true;
              need_pragma = true;
            }
          }
        }
      } else if (a.name == "charset") {
        // An unknown label clears what content may have set, so a meta with content="text/html;
        // charset=utf-8" and charset="foo" names no encoding at all.
        charset = EncodingForLabel(a.value);
        charset_set = true;
        need_pragma = false;
      }
    }
    if (!need_pragma || (*need_pragma && !got_pragma) || !charset) {
      // The inner optional is empty and the outer one is not. Returning std::nullopt here would
      // tell Run that the input has ended and stop the prescan.
      return std::optional<Encoding>();
    }
    // The meta was just read as ASCII bytes, which would not have worked in UTF-16, so the
    // declaration can't be true; the HTML standard reads it as UTF-8.
    if (charset->name == "UTF-16BE" || charset->name == "UTF-16LE") return kUtf8Encoding;
    if (charset->name == "x-user-defined") return EncodingForLabel("windows-1252");
    return charset;
  }

  // The label after "charset=" in a Content-Type value, as the HTML standard
  // extracts it from a meta element.
  static std::optional<std::string_view> CharsetInContent(std::string_view content) {
    // The label returned is a view into content, which is the value of the attribute at hand, so
    // it has to be used before Meta reads the next attribute.
    for (std::size_t at = 0;;) {
      at = content.find("charset", at);  // the value is in lower case already
      if (at == std::string_view::npos) return std::nullopt;
      at += 7;
      while (at < content.size() && IsAsciiWhitespace(content[at])) ++at;
      // A "charset" without "=" is passed over and the search goes on from here: "charset;
      // charset=utf-8" still gives "utf-8".
      if (at >= content.size() || content[at] != '=') continue;
      ++at;
      while (at < content.size() && IsAsciiWhitespace(content[at])) ++at;
      if (at >= content.size()) return std::nullopt;
      const char first = content[at];
      if (first == '"' || first == '\'') {
        const std::size_t end = content.find(first, at + 1);
        // An opening quote without its partner gives no label, not the rest of the value.
        if (end == std::string_view::npos) return std::nullopt;
        return content.substr(at + 1, end - at - 1);
      }
      // An unquoted label ends at whitespace or ";", so "text/html; charset=utf-8; a=b" gives
      // "utf-8"; with neither, it takes the rest of the value.
      const std::size_t end = content.find_first_of("\t\n\f\r ;", at);
      return content.substr(at, end == std::string_view::npos ? end : end - at);
    }
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Converts a character at a time, so that each one is mapped to its bytes.
class Decoder {
 public:
  // The converter must be open for UTF-32LE output and in its initial state, and it stays the
  // caller's to close. begin must not exceed bytes.size(), or the reserve in Run would wrap
  // around. Offsets are counted from the start of bytes, so a skipped byte order mark doesn't
  // shift them.
  Decoder(std::string_view bytes, std::size_t begin, const EncodingInfo& info, iconv_t converter)
      : bytes_(bytes), at_(begin), info_(info), converter_(converter) {}

  // Can be called only on an rvalue, since it moves the result out and leaves the Decoder used up.
  DecodedText Run() && {
    out_.text.reserve(bytes_.size() - at_);
    out_.source.reserve(bytes_.size() - at_);
    while (at_ < bytes_.size()) {
      // In ISO-2022-JP a byte below 0x80 may be half of a shifted character, and in UTF-16 half of
      // a code unit, so no run can be copied here.
      if (info_.shape == Shape::kStateful) {
        Character();
        continue;
      }
      // ASCII between characters is itself: a run of it is copied at once.
      std::size_t end = at_;
      while (end < bytes_.size() && static_cast<unsigned char>(bytes_[end]) < 0x80) ++end;
      // at_ stands on the start of a character at each pass, which makes the ASCII test valid. In
      // Shift_JIS, the bytes 0x83 0x5C are one character: Character() takes both, and the 0x5C is
      // never seen here as a backslash.
      if (end == at_) {
        Character();
        continue;
      }
      out_.text.append(bytes_.substr(at_, end - at_));
      // Each copied byte maps to its own offset: a run of three at offset 5 adds 5, 6, 7 to
      // source.
      const std::size_t first = out_.source.size();
      out_.source.resize(first + (end - at_));
      std::iota(out_.source.begin() + static_cast<std::ptrdiff_t>(first), out_.source.end(), at_);
      at_ = end;
    }
    return std::move(out_);
  }

 private:
  // Converts the next character by giving iconv room for exactly one UTF-32 unit, so that it has
  // to stop after one. Its return value is not used, since it reports an error even on success
  // when input is left over; how far the two pointers moved tells the outcome. Each path moves at_
  // forward, or Run would not end.
  void Character() {
    std::array<unsigned char, 4> unit{};
    // iconv's signature wants a non-const pointer, though it only reads the input.
    char* in = const_cast<char*>(bytes_.data() + at_);
    const bool single = info_.shape == Shape::kSingleByte;
    std::size_t in_left = single ? 1 : bytes_.size() - at_;
    char* out = reinterpret_cast<char*>(unit.data());
    std::size_t out_left = unit.size();
    ::iconv(converter_, &in, &in_left, &out, &out_left);
    // A letter held back for an accent that may follow comes out now.
    if (single && in_left == 0 && out_left == unit.size()) {
      ::iconv(converter_, nullptr, nullptr, &out, &out_left);
    }
    // Covers all that iconv read: if it took a shift sequence together with the character behind
    // it, the character maps to where the sequence starts.
    const auto consumed = static_cast<std::size_t>(in - (bytes_.data() + at_));
    if (out_left == 0) {
      // Put together byte by byte, as the output is little-endian whatever the machine is: 0xE9 in
      // windows-1252 comes out as E9 00 00 00, which gives U+00E9.
      const char32_t code_point =
          unit[0] | (unit[1] << 8) | (unit[2] << 16) | (static_cast<char32_t>(unit[3]) << 24);
      Append(code_point, consumed);
    } else if (consumed > 0) {
      at_ += consumed;  // a shift sequence, which writes nothing
    } else {
      // What no character of the encoding starts with (EILSEQ), or a
      // character cut off by the end (EINVAL). windows-1252 leaves five bytes
      // undefined that browsers read as the C1 controls.
      const auto byte = static_cast<unsigned char>(bytes_[at_]);
      const bool c1 = info_.encoding.name == "windows-1252" && byte >= 0x80 && byte <= 0x9F;
      const bool units = info_.encoding.name.starts_with("UTF-16");
      // Nothing was consumed here, so in_left is still at least 1 and at_ moves without passing
      // the end. UTF-16 skips a whole unit to stay aligned. Elsewhere only one byte is dropped, so
      // that what follows is read anew: the UTF-8 bytes C3 41 give U+FFFD and then "A".
      Append(c1 ? byte : kReplacementCharacter, std::min<std::size_t>(units ? 2 : 1, in_left));
    }
  }

  // source is filled before at_ moves, so every UTF-8 byte of the character points to its first
  // byte in the page. length counts input bytes, not the bytes written.
  void Append(char32_t code_point, std::size_t length) {
    AppendUtf8(code_point, out_.text);
    out_.source.resize(out_.text.size(), at_);
    at_ += length;
  }

  std::string_view bytes_;
  std::size_t at_;
  const EncodingInfo& info_;
  iconv_t converter_;
  DecodedText out_;
};

}  // namespace

// Trims and lowers the label, then searches kLabels by halves, so " Latin1 " finds "latin1" and
// gives windows-1252. The table must stay sorted by byte value, in which "-" comes before digits
// and "_" after them, or lookups would miss labels.
std::optional<Encoding> EncodingForLabel(std::string_view label) {
  while (!label.empty() && IsAsciiWhitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && IsAsciiWhitespace(label.back())) label.remove_suffix(1);
  std::string lower(label);
  std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
  const auto found =
      std::lower_bound(kLabels.begin(), kLabels.end(), lower,
                       [](const Label& a, const std::string& b) { return a.label < b; });
  // lower_bound gives the first label not less than the one wanted, which may be a different one,
  // so equality has to be checked; an empty label fails here too.
  if (found == kLabels.end() || found->label != lower) return std::nullopt;
  return Info(found->name).encoding;
}

// A byte order mark wins over any meta, and its size is returned so that DecodePage can skip it.
// The third field is set to true where a label named the encoding, here and in ServedEncoding.
SniffedEncoding SniffEncoding(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return {kUtf8Encoding, 3};
  if (bytes.starts_with("\xFE\xFF")) return {Info("UTF-16BE").encoding, 2};
  if (bytes.starts_with("\xFF\xFE")) return {Info("UTF-16LE").encoding, 2};
  constexpr std::size_t kPrescanLimit = 1024;
  if (const auto declared = Prescanner(bytes.substr(0, kPrescanLimit)).Run()) {
    return {*declared, 0, true};
  }
  return {};
}

// For bytes that came with a charset from outside the page. It ranks below a byte order mark and
// above a meta; an empty or unknown charset falls through to SniffEncoding.
SniffedEncoding ServedEncoding(std::string_view bytes, std::string_view charset) {
  if (!charset.empty() && !bytes.starts_with("\xEF\xBB\xBF") && !bytes.starts_with("\xFE\xFF") &&
      !bytes.starts_with("\xFF\xFE")) {
    if (const auto named = EncodingForLabel(charset)) return {*named, 0, true};
  }
  return SniffEncoding(bytes);
}

// Gives nullopt only when iconv knows none of the names of the encoding. Malformed bytes don't
// make it fail, as Decoder replaces them.
std::optional<DecodedText> DecodePage(std::string_view bytes, const SniffedEncoding& encoding) {
  const EncodingInfo& info = Info(encoding.encoding.name);
  const std::size_t begin = std::min(encoding.bom_size, bytes.size());
  if (info.iconv_name == nullptr) {
    DecodedText copy;
    // The bytes are copied as they are, each mapped to itself, so here the text need not be valid
    // UTF-8.
    for (std::size_t i = begin; i < bytes.size(); ++i) copy.Append(bytes[i], i);
    return copy;
  }
  const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  iconv_t converter = kNone;
  // Tries the names from left to right until one opens. For "KOI8-RU|KOI8-U", bar is 7 and
  // "KOI8-RU" goes first; then "KOI8-U" is left, no bar is found, and removing it empties names
  // and ends the loop.
  for (std::string_view names = info.iconv_name; converter == kNone && !names.empty();) {
    const std::size_t bar = std::min(names.find('|'), names.size());
    // The name is copied because a piece cut out before a "|" has no terminating zero. Naming the
    // byte order, LE, keeps iconv from writing a byte order mark ahead of the first character.
    converter = ::iconv_open("UTF-32LE", std::string(names.substr(0, bar)).c_str());
    names.remove_prefix(std::min(bar + 1, names.size()));
  }
  if (converter == kNone) return std::nullopt;
  DecodedText decoded = Decoder(bytes, begin, info, converter).Run();
  ::iconv_close(converter);
  return decoded;
}

// An offset at or past the end of the decoded text gives page_size, so the exclusive end of a span
// can be mapped too. For the windows-1252 bytes E9 40, source is {0, 0, 1}: offset 2 gives 1, and
// offset 3 gives the page size, 2.
std::size_t PageOffset(const DecodedText& decoded, std::size_t offset, std::size_t page_size) {
  return offset < decoded.source.size() ? decoded.source[offset] : page_size;
}

}  // namespace brezlin::pages
