// Unicode simple case folding (the one-to-one mappings, statuses C and S of CaseFolding.txt), for
// comparing names without regard to letter case in any script.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::utf8 {

// The code point's simple case folding; the code point itself when it has none.
std::uint32_t simpleFold(std::uint32_t codePoint);

// Whether a and b are equal once every code point is folded. A byte that is not part of valid
// UTF-8 matches only the same byte.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tavrin::utf8
