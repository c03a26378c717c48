// Decimal character references ("&#64;"), written in place by the generators.
#pragma once

#include <cstddef>

namespace brezlin {

// The longest reference, "&#1114111;", and the room PutReference() needs.
inline constexpr std::size_t kReferenceRoom = 16;

// PutReference()
//
// Writes "&#N;" for `code_point` at `out` and returns the end of it. It may
// write up to kReferenceRoom bytes, a whole fixed-size row for ASCII: what
// lands past the end is overwritten by what comes next.
//   PutReference(U'@', out) writes "&#64;" and returns out + 5
char* PutReference(char32_t code_point, char* out);

}  // namespace brezlin
