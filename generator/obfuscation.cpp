#include "obfuscation.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "references.h"
#include "utf8.h"

namespace brezlin {
namespace {

constexpr std::string_view kDigits =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::uint32_t kBase = 62;
constexpr std::size_t kSeedDigits = 6;  // 62^6 > 2^32
constexpr std::size_t kUnitDigits = 3;  // 62^3 > 2^16

// One decoder for both styles, so a strong snippet and a csp page behave
// alike. It must undo KeyStream and AppendScrambled exactly: JavaScript's
// bitwise operators work on 32 bits, like the uint32_t arithmetic below.
const std::string kDecoder =
    "function(a){"
    "var h=a.getAttribute('data-brezlin-href'),"
    "v=h===null?a.getAttribute('data-brezlin'):h,"
    "D='" +
    std::string(kDigits) +
    "',"
    "n=function(i){return D.indexOf(v.charAt(i))},"
    "x=0,s='',i;"
    "for(i=0;i<6;i++)x=x*62+n(i);"
    "for(;i<v.length;i+=3){x^=x<<13;x^=x>>>17;x^=x<<5;"
    "s+=String.fromCharCode((n(i)*3844+n(i+1)*62+n(i+2))^x&65535)}"
    "if(h===null){a.removeAttribute('data-brezlin');a.textContent=s;s='mailto:'+s}"
    "else a.removeAttribute('data-brezlin-href');"
    "a.setAttribute('href',s)}";

const std::string kInlineDecoder =
    "<script>(" + kDecoder +
    ")(document.currentScript.previousElementSibling);document.currentScript.remove()</script>";

// Takes a decoy out and joins the text on either side, so every text node
// reads as it did before protection. Decoys are removed first to last, so
// the text before one is already whole.
const std::string kPageScript =
    "/* Turns the e-mail links that brezlin protected into working links and removes its "
    "decoys. */\n"
    "(function(){var d=" +
    kDecoder +
    ";\n"
    "function u(e){var p=e.previousSibling,n=e.nextSibling;e.remove();"
    "if(p&&n&&p.nodeType===3&&n.nodeType===3){p.data+=n.data;n.remove()}}\n"
    "function run(){var l=document.querySelectorAll('[data-brezlin],[data-brezlin-href]'),i;"
    "for(i=0;i<l.length;i++)d(l[i]);"
    "l=document.getElementsByTagName('" +
    std::string(kDecoyElement) +
    "');while(l.length)u(l[0])}\n"
    // "interactive" comes before deferred scripts run and before DOMContentLoaded.
    "if(document.readyState==='loading')document.addEventListener('readystatechange',"
    "function r(){document.removeEventListener('readystatechange',r);run()});"
    "else run()})();\n";

const std::string kInlinePageScript = "<script>" + kPageScript + "</script>";

const std::string kPageStylesheet = std::string(kDecoyElement) + "{display:none!important}\n";

const std::string kInlineStylesheet =
    "<style>" + std::string(kDecoyElement) + "{display:none!important}</style>";

// xorshift32: tiny, and the same in JavaScript's 32-bit integer arithmetic.
class KeyStream {
 public:
  explicit KeyStream(std::uint32_t seed) : state_(seed == 0 ? 1 : seed) {}
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  std::uint32_t state_;
};

// The seed only has to vary with the value and be the same on every machine,
// so words are read little-endian whatever the machine's order. Eight bytes a
// step keep it cheap next to the per-character work for long values.
std::uint32_t Fingerprint(std::string_view bytes) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  std::uint64_t hash = bytes.size();
  while (!bytes.empty()) {
    std::uint64_t word = 0;
    const std::size_t take = bytes.size() < 8 ? bytes.size() : 8;
    for (std::size_t i = 0; i < take; ++i) {
      word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    }
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
    bytes.remove_prefix(take);
  }
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// Text that would be markup, or that a parser would drop or change.
constexpr bool NeedsReferenceInText(char32_t c) {
  return c == '&' || c == '<' || c == '>' || c < 0x20 || c == 0x7F;
}

// What the decoy text does with each ASCII character, looked up once.
enum AsciiKind : std::uint8_t { kAt = 1, kSeparator = 2, kReference = 4 };
constexpr std::array<std::uint8_t, 128> kAsciiKinds = [] {
  std::array<std::uint8_t, 128> kinds{};
  for (char32_t c = 0; c < kinds.size(); ++c) {
    if (c == '@') kinds[c] |= kAt | kSeparator;
    if (c == '.') kinds[c] |= kSeparator;
    if (NeedsReferenceInText(c)) kinds[c] |= kReference;
  }
  return kinds;
}();

// Pieces run for 3 to 6 characters, so no run of the text is long.
std::uint32_t PieceLength(std::uint32_t key) { return 3 + (key & 3); }

// 64 entries, so a key's bits pick one without a division; the repeats only
// make some letters likelier, which no reader can tell.
constexpr std::string_view kDecoyLetters =
    "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01";
// Never next to "@" in an address, so a stripped text holds none around it.
constexpr std::string_view kBreakers = ",;:,";
constexpr std::string_view kDecoyStart = "<brezlin-decoy>";
constexpr std::string_view kDecoyEnd = "</brezlin-decoy>";
static_assert(kDecoyStart.substr(1, kDecoyElement.size()) == kDecoyElement &&
              kDecoyEnd.substr(2, kDecoyElement.size()) == kDecoyElement);
constexpr std::size_t kLongestDecoy = kDecoyStart.size() + 5 + kDecoyEnd.size();
static_assert(kDecoyLetters.size() == 64 && kBreakers.size() == 4);

// Written in place from the bits of one key, without branches: decoys come
// every few characters, so they are hot. Each optional character is always
// stored and then kept or overwritten.
std::size_t FormatDecoy(std::uint32_t key, bool after_at, bool before_at, char* out) {
  char* cursor = out;
  std::memcpy(cursor, kDecoyStart.data(), kDecoyStart.size());
  cursor += kDecoyStart.size();
  *cursor = kBreakers[(key >> 2) & 3];
  cursor += after_at;
  cursor[0] = kDecoyLetters[(key >> 4) & 63];
  cursor[1] = kDecoyLetters[(key >> 10) & 63];
  cursor[2] = kDecoyLetters[(key >> 16) & 63];
  cursor += 1 + (key >> 22) % 3;
  *cursor = kBreakers[(key >> 24) & 3];
  cursor += before_at;
  std::memcpy(cursor, kDecoyEnd.data(), kDecoyEnd.size());
  cursor += kDecoyEnd.size();
  return static_cast<std::size_t>(cursor - out);
}

// The base-62 digits of every 16-bit value, three and a spare byte each so
// one four-byte copy moves them: a lookup is much cheaper than the
// divisions, and a long value has millions of units.
const std::array<char, 4 * 65536>& UnitDigits() {
  static const auto table = [] {
    std::array<char, 4 * 65536> digits{};
    for (std::uint32_t value = 0; value < 65536; ++value) {
      digits[4 * value] = kDigits[value / (kBase * kBase)];
      digits[4 * value + 1] = kDigits[value / kBase % kBase];
      digits[4 * value + 2] = kDigits[value % kBase];
    }
    return digits;
  }();
  return table;
}

// A code point of n bytes gives at most two units of 3 digits (+1 spare).
constexpr std::size_t kMostScrambledPerByte = 6;
// A decoy before it, then a reference (written as a whole row) or the
// replacement character (3 bytes for a single ill-formed byte).
constexpr std::size_t kMostDecoyTextPerByte = kLongestDecoy + kReferenceRoom;

}  // namespace

void AppendScrambled(std::string_view value, Sink& sink) {
  const std::uint32_t seed = Fingerprint(value) | 1;
  char seed_digits[kSeedDigits];
  for (std::size_t i = kSeedDigits, rest = seed; i > 0; --i, rest /= kBase) {
    seed_digits[i - 1] = kDigits[rest % kBase];
  }
  sink.Append(std::string_view(seed_digits, kSeedDigits));
  KeyStream keys(seed);
  const char* const table = UnitDigits().data();
  const auto put_unit = [&](std::uint32_t unit, char*& out) {
    std::memcpy(out, table + 4 * ((unit ^ keys.Next()) & 0xFFFF), 4);
    out += kUnitDigits;
  };
  AppendInChunks<kMostScrambledPerByte>(value, sink, [&](std::string_view rest, char*& out) {
    const auto byte = static_cast<unsigned char>(rest.front());
    if (byte < 0x80) {
      put_unit(byte, out);
      return std::size_t{1};
    }
    const DecodedCodePoint decoded = DecodeUtf8(rest);
    const char32_t c = decoded.well_formed ? decoded.code_point : kReplacementCharacter;
    if (c < 0x10000) {
      put_unit(c, out);
    } else {
      put_unit(0xD800 + ((c - 0x10000) >> 10), out);
      put_unit(0xDC00 + ((c - 0x10000) & 0x3FF), out);
    }
    return decoded.length;
  });
}

void AppendDecoyText(std::string_view text, Sink& sink, DecoyEdges edges) {
  KeyStream keys(Fingerprint(text) ^ 0x9E3779B9u);
  const bool starts_with_at = text.starts_with('@');
  const bool ends_with_at = text.ends_with('@');
  // A decoy at an edge, where the "@" on one side of it needs breakers.
  const auto put_edge_decoy = [&](bool after_at, bool before_at) {
    char* const out = sink.Room(kLongestDecoy);
    sink.Commit(FormatDecoy(keys.Next(), after_at, before_at, out));
  };
  if (edges.before != Neighbour::kNone && !text.empty() &&
      (edges.before == Neighbour::kAtSign || starts_with_at)) {
    put_edge_decoy(edges.before == Neighbour::kAtSign, starts_with_at);
  }
  std::uint32_t run = 0;  // characters since the last decoy
  std::uint32_t run_limit = PieceLength(keys.Next());
  bool previous_at = false;
  bool previous_separator = false;
  bool first = true;
  const auto put_decoy_if_due = [&](bool at, bool separator, char*& out) {
    if ((separator | previous_separator | (run >= run_limit)) & !first) {
      const std::uint32_t key = keys.Next();
      out += FormatDecoy(key, previous_at, at, out);
      run = 0;
      run_limit = PieceLength(key >> 28);
    }
    first = false;
    ++run;
    previous_at = at;
    previous_separator = separator;
  };
  AppendInChunks<kMostDecoyTextPerByte>(text, sink, [&](std::string_view rest, char*& out) {
    const auto byte = static_cast<unsigned char>(rest.front());
    if (byte < 0x80) [[likely]] {
      const std::uint8_t kind = kAsciiKinds[byte];
      put_decoy_if_due((kind & kAt) != 0, (kind & kSeparator) != 0, out);
      if ((kind & kReference) != 0) {
        out = PutReference(byte, out);
        return std::size_t{1};
      }
      *out++ = static_cast<char>(byte);
      if (kind != 0) return std::size_t{1};
      // The plain ASCII that follows, up to the end of this piece, at once.
      std::size_t taken = 1;
      for (; taken < rest.size() && run < run_limit; ++taken, ++run) {
        const auto next = static_cast<unsigned char>(rest[taken]);
        if (next >= 0x80 || kAsciiKinds[next] != 0) break;
        *out++ = static_cast<char>(next);
      }
      return taken;
    }
    const DecodedCodePoint decoded = DecodeUtf8(rest);
    put_decoy_if_due(false, false, out);
    for (const char b : decoded.well_formed ? rest.substr(0, decoded.length) : kReplacementUtf8) {
      *out++ = b;
    }
    return decoded.length;
  });
  if (edges.after != Neighbour::kNone && !text.empty() &&
      (edges.after == Neighbour::kAtSign || ends_with_at)) {
    put_edge_decoy(ends_with_at, edges.after == Neighbour::kAtSign);
  }
}

std::string_view InlineDecoder() { return kInlineDecoder; }

std::string_view InlineStylesheet() { return kInlineStylesheet; }

std::string_view PageScript() { return kPageScript; }

std::string_view InlinePageScript() { return kInlinePageScript; }

std::string_view PageStylesheet() { return kPageStylesheet; }

}  // namespace brezlin
