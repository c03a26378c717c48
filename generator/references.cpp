/*
 * Turns a code point into a decimal character reference, taken from a table for ASCII and
 * formatted on the spot for the rest. Either way the result is a fixed-size row plus its used
 * length: the whole row is copied out, but the output position advances by the used length only.
 */
#include "references.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace brezlin {
namespace {

struct Reference {
  std::array<char, kReferenceRoom> bytes{};
  std::size_t size = 0;
};

Reference MakeReference(char32_t code_point) {
  Reference reference;
  reference.bytes[0] = '&';
  reference.bytes[1] = '#';
  // Formatting stops one byte short of the row's end, which keeps a place for the ';'. U+10FFFF
  // takes 2 + 7 + 1 = 10 bytes of the 16.
  const auto [end, error] =
      std::to_chars(reference.bytes.data() + 2, reference.bytes.data() + reference.bytes.size() - 1,
                    static_cast<std::uint32_t>(code_point));
  static_cast<void>(error);  // cannot overflow: the buffer holds any code point
  *end = ';';
  reference.size = static_cast<std::size_t>(end + 1 - reference.bytes.data());
  return reference;
}

// Addresses are nearly all ASCII, so their references are looked up, not formatted.
const std::array<Reference, 128> kAsciiReferences = [] {
  std::array<Reference, 128> table;
  for (char32_t c = 0; c < table.size(); ++c) table[c] = MakeReference(c);
  return table;
}();

}  // namespace

char* PutReference(char32_t code_point, char* out) {
  const Reference reference = code_point < kAsciiReferences.size() ? kAsciiReferences[code_point]
                                                                   : MakeReference(code_point);
  std::memcpy(out, reference.bytes.data(), sizeof reference.bytes);
  return out + reference.size;
}

}  // namespace brezlin
