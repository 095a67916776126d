#pragma once

#include <string>
#include <string_view>

namespace tovo_mg::common {

// True when `s` is valid UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool ValidUtf8(std::string_view s);

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD (one replacement per invalid byte).
std::string RepairUtf8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns its length (1..4) and stores the
// code point, or returns 0 for an invalid sequence.
int DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// Appends the UTF-8 form of `cp`.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace tovo_mg::common
