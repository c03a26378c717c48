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

// What both scripts share: the DOM methods and the built-ins they call,
// taken before anything else runs and called through a bound
// Function.prototype.call (u), since a page's posted HTML can shadow a
// document's or a form's own properties with a name= or id=, and a later
// script of the page can replace RegExp.prototype.exec, setAttribute or
// call itself. Regular expressions run through the captured exec (Q): test,
// replace and match would look exec up again. The decoder acts only on an
// HTML a or area element carrying one of our attributes and sets nothing but
// a mailto: target and, when the link holds nothing but what a snippet
// writes, its text. It must undo KeyStream and AppendScrambled exactly:
// JavaScript's bitwise operators work on 32 bits, like the uint32_t
// arithmetic below. "%", "#" and "?" are percent-encoded in the target
// (RFC 6068), so the data stays the address. A target protect kept as
// written counts as mailto: where the URL parser reads it so: C0 controls
// and spaces before it, tabs and newlines anywhere.
const std::string kShared =
    "var u=Function.prototype.bind.bind(Function.prototype.call),"
    "O=Object.getOwnPropertyDescriptor,E=Element.prototype,N=Node.prototype,"
    "G=function(o,n){return u(O(o,n).get)},"
    "ga=u(E.getAttribute),ra=u(E.removeAttribute),sa=u(E.setAttribute),ha=u(E.hasAttribute),"
    "ln=G(E,'localName'),ns=G(E,'namespaceURI'),nt=G(N,'nodeType'),"
    "fc=G(N,'firstChild'),nx=G(N,'nextSibling'),tc=u(O(N,'textContent').set),"
    "ex=u(RegExp.prototype.exec),cc=u(String.prototype.charCodeAt),fcc=String.fromCharCode,"
    "Q=function(r,s){return ex(r,s)!==null},"
    "X='http://www.w3.org/1999/xhtml',"
    "at=G(E,'attributes'),nn=G(NamedNodeMap.prototype,'length'),"
    "it=u(NamedNodeMap.prototype.item),anm=G(Attr.prototype,'name'),"
    "rn=u(E.removeAttributeNode),sn=u(E.setAttributeNode),"
    // Where the attribute named n stands among a's, or past the last.
    "K=function(a,n){var m=at(a),i=0;while(i<nn(m)&&anm(it(m,i))!==n)i++;return i},"
    // Sets href at index i: a page's code compares markup (a framework
    // hydrating HTML from a CMS), so the link keeps the order it was written
    // in. The DOM only appends, so the attributes from i on are taken off
    // and put back, the same Attr nodes, after href.
    "Y=function(a,i,v){var m=at(a),w=null,e=null,r;"
    "while(i<nn(m)){r={r:it(m,i),n:null};rn(a,r.r);if(e)e.n=r;else w=r;e=r}"
    "sa(a,'href',v);for(;w;w=w.n)sn(a,w.r)},"
    "L=function(a){"
    "var l=ln(a),h,t,v,s='',m='',x=0,i,c,k,"
    // A digit's value in kDigits: 0-9, then a-z from 10, A-Z from 36.
    "n=function(i){var c=cc(v,i);return c<58?c-48:c<91?c-29:c-87};"
    "if(ns(a)!==X||l!=='a'&&l!=='area')return;"
    "h=ga(a,'data-brezlin-href');t=h===null;v=t?ga(a,'data-brezlin'):h;"
    "if(v===null)return;"
    "k=K(a,t?'data-brezlin':'data-brezlin-href');"
    "ra(a,'data-brezlin-href');ra(a,'data-brezlin');"
    "if(!Q(/^[0-9A-Za-z]{6}([0-9A-Za-z]{3})*$/,v)||ha(a,'href'))return;"
    "for(i=0;i<6;i++)x=x*62+n(i);"
    "for(;i<v.length;i+=3){x^=x<<13;x^=x>>>17;x^=x<<5;"
    "c=(n(i)*3844+n(i+1)*62+n(i+2))^x&65535;s+=fcc(c);"
    "m+=c===37?'%25':c===35?'%23':c===63?'%3F':fcc(c)}"
    "if(t){"
    // Only text, our decoys and the strong snippet's style: the link's own.
    "for(c=fc(a);c;c=nx(c))"
    "if(nt(c)!==3&&!(nt(c)===1&&ns(c)===X&&Q(/^(" +
    std::string(kDecoyElement) +
    "|style)$/,ln(c))))"
    "break;"
    "if(!c&&l==='a')tc(a,s);"
    "s='mailto:'+m}"
    "else if(!Q(/^[\\x00- "
    "]*m[\\t\\n\\r]*a[\\t\\n\\r]*i[\\t\\n\\r]*l[\\t\\n\\r]*t[\\t\\n\\r]*o[\\t\\n\\r]*:/i,s))"
    "return;"
    "Y(a,k,s)}";

const std::string kInlineDecoder =
    "<script>(function(){" + kShared +
    ",c=G(Document.prototype,'currentScript')(document),pe=G(E,'previousElementSibling'),"
    "rv=u(E.remove);try{L(pe(c))}catch(e){}rv(c)})()</script>";

// Where protect put our elements in the body (just before the page's first
// change, so that a page can stream), the body is the page's own again once
// the script runs: the style or stylesheet link just before it, if ours,
// goes to the head, where it hides decoys all the same, and the script
// element goes. Ours: a style whose rules start with the decoy rule, or a
// stylesheet link with no other attribute, as protect writes them.
// A constant, as the reveal script, another file's, is built from it.
constexpr std::string_view kSettle =
    "(function(){var u=Function.prototype.bind.bind(Function.prototype.call),"
    "O=Object.getOwnPropertyDescriptor,G=function(o,n){return u(O(o,n).get)},"
    "N=Node.prototype,E=Element.prototype,P=Document.prototype,d=document,"
    "c=G(P,'currentScript')(d),p=c&&G(N,'parentNode')(c),h=G(P,'head')(d),"
    "s=c&&G(N,'previousSibling')(c),"
    "l=s&&G(N,'nodeType')(s)===1&&G(E,'namespaceURI')(s)==='http://www.w3.org/1999/xhtml'&&"
    "G(E,'localName')(s);"
    "if(!p||!h||p===h)return;"
    "if(l==='style'&&u(RegExp.prototype.exec)(/^\\s*brezlin-decoy\\{display:none!important\\}/,"
    "G(N,'textContent')(s))!==null||"
    "l==='link'&&G(NamedNodeMap.prototype,'length')(G(E,'attributes')(s))===2&&"
    "u(E.getAttribute)(s,'rel')==='stylesheet')"
    "u(N.appendChild)(h,s);"
    "u(N.removeChild)(p,c)})();\n";
static_assert(kSettle.substr(kSettle.find("/^\\s*") + 5, kDecoyElement.size()) == kDecoyElement);

// Runs once, from the head while the page is parsed or later. A
// MutationObserver sees every element as it is inserted: the parser delivers
// its records before it runs each of the page's scripts, so even a
// synchronous script in the body sees the original text; content added
// later (client-side navigation) is restored the same way. A decoy holding
// only its own text goes with it, and the text on either side is joined; one
// that holds more (a script re-rendered it first, and may have left it open
// over the page's text) is unwrapped with every decoy inside it, so nothing
// but a decoy's own text is ever removed. A link whose text is replaced waits
// until the parser has passed its end, in a list of object literals (W),
// which no setter on Array.prototype reaches.
const std::string kPageScript =
    "/* Turns the e-mail links that brezlin protected into working links and removes its "
    "decoys. */\n" +
    std::string(kSettle) + "(function(){" + kShared +
    ",\n"
    "d=document,P=Document.prototype,T=EventTarget.prototype,I=MutationRecord.prototype,"
    "par=G(N,'parentNode'),pv=G(N,'previousSibling'),fe=G(E,'firstElementChild'),"
    "rm=u(N.removeChild),ib=u(N.insertBefore),dt=O(CharacterData.prototype,'data'),dg=u(dt.get),"
    "ds=u(dt.set),rs=G(P,'readyState'),qe=u(E.querySelectorAll),qd=u(P.querySelectorAll),"
    "nl=G(NodeList.prototype,'length'),ty=G(I,'type'),tg=G(I,'target'),an=G(I,'addedNodes'),"
    "ad=u(T.addEventListener),rd=u(T.removeEventListener),"
    "tr=u(MutationObserver.prototype.takeRecords),W=null,\n"
    "S='a[data-brezlin],a[data-brezlin-href],area[data-brezlin],area[data-brezlin-href]," +
    std::string(kDecoyElement) +
    "',\n"
    "V=function(e){var p=par(e),c;while(c=fc(e))ib(p,c,e);rm(p,e)},\n"
    "U=function(e){var p=par(e),c=fc(e),l,i,b,n;if(!p)return;"
    "if(c&&(nt(c)!==3||nx(c)||!Q(/^[0-9a-z,;:]{0,5}$/,dg(c)))){"
    "l=qe(e,'" +
    std::string(kDecoyElement) +
    "');for(i=nl(l);i--;)V(l[i]);V(e);return}"
    "b=pv(e);n=nx(e);rm(p,e);"
    "if(b&&n&&nt(b)===3&&nt(n)===3){ds(b,dg(b)+dg(n));rm(p,n)}},\n"
    "C=function(e){if(rs(d)!=='loading')return 1;"
    "for(;e;e=par(e))if(nx(e))return 1},\n"
    "F=function(e){try{if(ns(e)!==X)return;"
    "if(ln(e)==='" +
    std::string(kDecoyElement) +
    "')U(e);"
    "else if(ga(e,'data-brezlin-href')===null&&ga(e,'data-brezlin')!==null&&!C(e))"
    "W={e:e,n:W};"
    "else L(e)}catch(x){}},\n"
    // Most added elements are none of ours and hold no element: a name and a
    // child are all they cost.
    "A=function(r,q){var l,i,k;if(q){k=ln(r);if(k==='a'||k==='area'||k==='" +
    std::string(kDecoyElement) +
    "')F(r);if(!fe(r))return}"
    "l=q?qe(r,S):qd(r,S);for(i=0;i<nl(l);i++)F(l[i])},"
    "\n"
    "R=function(q){var w=W,i,j,r,a;W=null;for(i=0;i<q.length;i++){r=q[i];"
    "if(ty(r)==='attributes')F(tg(r));"
    "else for(a=an(r),j=0;j<nl(a);j++)if(nt(a[j])===1)A(a[j],1)}"
    "for(;w;w=w.n)F(w.e)},\n"
    "M=new MutationObserver(R),"
    "H=function(){if(rs(d)!=='loading'){rd(d,'readystatechange',H);R(tr(M))}};\n"
    "M.observe(d,{childList:true,subtree:true,attributes:true,"
    "attributeFilter:['data-brezlin','data-brezlin-href']});A(d);\n"
    // "interactive" comes before deferred scripts run and before DOMContentLoaded.
    "if(rs(d)==='loading')ad(d,'readystatechange',H)})();\n";

const std::string kInlinePageScript = "<script>" + kPageScript + "</script>";

const std::string kPageStylesheet = std::string(kDecoyElement) + "{display:none!important}\n";

const std::string kInlineStylesheet =
    "<style>" + std::string(kDecoyElement) + "{display:none!important}</style>";

// A line break first: where protect puts it in a page's body, the text that
// tools which strip tags read before it never runs into its rule.
const std::string kPageInlineStylesheet =
    "<style>\n" + std::string(kDecoyElement) + "{display:none!important}</style>";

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

// The page script tells a decoy's own text from text a script moved into it
// by these characters ([0-9a-z] and the breakers) and its length (at most 5).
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
std::string_view PageInlineStylesheet() { return kPageInlineStylesheet; }

std::string_view PageScript() { return kPageScript; }
std::string_view SettleScript() { return kSettle; }

std::string_view InlinePageScript() { return kInlinePageScript; }

std::string_view PageStylesheet() { return kPageStylesheet; }

}  // namespace brezlin
