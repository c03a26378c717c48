#include "obfuscation.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "utf8.h"

namespace brezlin {
namespace {

// One decoder for both styles, so a strong snippet and a csp page behave
// alike. It must undo KeyStream and AppendScrambled exactly: JavaScript's
// bitwise operators work on 32 bits, like the uint32_t arithmetic below.
constexpr std::string_view kDecoder =
    "function(a){"
    "var h=a.getAttribute('data-brezlin-href'),"
    "v=(h===null?a.getAttribute('data-brezlin'):h).split('-'),"
    "x=parseInt(v[0],36),s='',i;"
    "for(i=1;i<v.length;i++){x^=x<<13;x^=x>>>17;x^=x<<5;"
    "s+=String.fromCharCode(parseInt(v[i],36)^x&65535)}"
    "if(h===null){a.removeAttribute('data-brezlin');a.textContent=s;s='mailto:'+s}"
    "else a.removeAttribute('data-brezlin-href');"
    "a.setAttribute('href',s)}";

const std::string kInlineDecoder =
    "<script>(" + std::string(kDecoder) +
    ")(document.currentScript.previousElementSibling);document.currentScript.remove()</script>";

const std::string kPageScript =
    "/* Turns the e-mail links that brezlin protected into working links. */\n"
    "(function(){var d=" +
    std::string(kDecoder) +
    ";\n"
    "function run(){var l=document.querySelectorAll('a[data-brezlin],a[data-brezlin-href]');"
    "for(var i=0;i<l.length;i++)d(l[i])}\n"
    "if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',run);"
    "else run()})();\n";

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

// FNV-1a: the seed only has to vary with the value and be reproducible.
std::uint32_t Fingerprint(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

void AppendNumber(std::uint32_t value, int base, Sink& sink) {
  std::array<char, 16> digits;
  const auto [end, error] =
      std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  static_cast<void>(error);  // sixteen digits hold any 32-bit value in base 10 or 36
  sink.Append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

template <typename Visit>
void ForEachCodePoint(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const DecodedCodePoint decoded = DecodeUtf8(text);
    visit(decoded.well_formed ? decoded.code_point : kReplacementCharacter,
          decoded.well_formed ? text.substr(0, decoded.length) : std::string_view("\xEF\xBF\xBD"));
    text.remove_prefix(decoded.length);
  }
}

// Text that would be markup, or that a parser would drop or change.
bool NeedsReferenceInText(char32_t c) {
  return c == '&' || c == '<' || c == '>' || c < 0x20 || c == 0x7F;
}

void AppendReference(char32_t c, Sink& sink) {
  sink.Append("&#");
  AppendNumber(static_cast<std::uint32_t>(c), 10, sink);
  sink.Append(';');
}

constexpr std::string_view kDecoyLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
// Never next to "@" in an address, so a stripped text holds none around it.
constexpr std::string_view kBreakers = ",;:";

void AppendDecoy(KeyStream& keys, bool after_at, bool before_at, Sink& sink) {
  sink.Append("<span hidden>");
  if (after_at) sink.Append(kBreakers[keys.Next() % kBreakers.size()]);
  for (std::uint32_t n = 1 + keys.Next() % 3; n > 0; --n) {
    sink.Append(kDecoyLetters[keys.Next() % kDecoyLetters.size()]);
  }
  if (before_at) sink.Append(kBreakers[keys.Next() % kBreakers.size()]);
  sink.Append("</span>");
}

}  // namespace

void AppendScrambled(std::string_view value, Sink& sink) {
  const std::uint32_t seed = Fingerprint(value) | 1;
  AppendNumber(seed, 36, sink);
  KeyStream keys(seed);
  const auto append_unit = [&](std::uint32_t unit) {
    sink.Append('-');
    AppendNumber(unit ^ (keys.Next() & 0xFFFF), 36, sink);
  };
  ForEachCodePoint(value, [&](char32_t c, std::string_view) {
    if (c < 0x10000) {
      append_unit(c);
    } else {
      append_unit(0xD800 + ((c - 0x10000) >> 10));
      append_unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  });
}

void AppendDecoyText(std::string_view text, Sink& sink) {
  KeyStream keys(Fingerprint(text) ^ 0x9E3779B9u);
  const auto next_run_limit = [&] { return 3 + keys.Next() % 4; };
  std::uint32_t run = 0;
  std::uint32_t run_limit = next_run_limit();
  char32_t previous = 0;
  bool first = true;
  ForEachCodePoint(text, [&](char32_t c, std::string_view bytes) {
    const bool separator = c == '@' || c == '.';
    const bool previous_separator = previous == '@' || previous == '.';
    if (!first && (separator || previous_separator || run >= run_limit)) {
      AppendDecoy(keys, previous == '@', c == '@', sink);
      run = 0;
      run_limit = next_run_limit();
    }
    if (NeedsReferenceInText(c)) {
      AppendReference(c, sink);
    } else {
      sink.Append(bytes);
    }
    ++run;
    previous = c;
    first = false;
  });
}

std::string_view InlineDecoder() { return kInlineDecoder; }

std::string_view PageScript() { return kPageScript; }

}  // namespace brezlin
