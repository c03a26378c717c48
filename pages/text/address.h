// What counts as an e-mail address in text: what address harvesters take,
// as generous as they are, so that what they could take is protected.
//   FindAddresses("Mail anna@example.org.") == {{5, 21}}
//   MayHoldAddress("no at sign here") == false
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace brezlin::pages {

struct AddressSpan {
  std::size_t begin;  // byte offsets into the searched text
  std::size_t end;

  friend bool operator==(const AddressSpan&, const AddressSpan&) = default;
};

// FindAddresses()
//
// Every address in `text` (UTF-8), in order, never overlapping:
//   local@domain.tld
// The local part is the run of address characters before an "@" (letters,
// digits, !#$%&'*+/=?^_`{|}~- and dots, not starting with a dot, an
// apostrophe or a backtick (those quote it) nor ending with a dot;
// bytes of non-ASCII letters count as letters, for international addresses).
// A run that opens with "//" is a URL's, and only what follows its last "/"
// (and its query's last "?", "&" or "=") may be a local part:
// http://host/list/user@example.org holds user@example.org.
// The domain is dot-separated labels of letters, digits and hyphens after it,
// with at least one dot and a last label of two or more letters; a dot or a
// hyphen at its end is sentence punctuation, not part of it:
//   FindAddresses("Mail anna@example.org.") == {{5, 21}}
// This is deliberately as generous as common harvesters are: what they could
// take is what must be protected.
[[nodiscard]] std::vector<AddressSpan> FindAddresses(std::string_view text);

// True for a byte that may stand somewhere in an address (in the local part or
// the domain; not "@"). A run of other bytes cannot be inside an address.
[[nodiscard]] bool IsAddressByte(char c);

// True for a byte that may stand in a domain label: letters (non-ASCII bytes
// too), digits and "-".
[[nodiscard]] bool IsDomainLabelByte(char c);

// True when `text` could hold an address: it has an "@". Cheap, for skipping.
[[nodiscard]] inline bool MayHoldAddress(std::string_view text) {
  return text.find('@') != std::string_view::npos;
}

}  // namespace brezlin::pages
