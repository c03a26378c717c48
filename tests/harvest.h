// What a simple address harvester takes from a page, for tests: the raw
// source, the source with references and percent-encoding decoded, and the
// text with the tags stripped.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace brezlin::pages {

// Every address FindAddresses() sees in any of those readings of `page`.
[[nodiscard]] std::set<std::string> Harvest(std::string_view page);

}  // namespace brezlin::pages
