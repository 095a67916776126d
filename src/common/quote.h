#pragma once

#include <string>
#include <string_view>

namespace tovo_mg::common {

// Whether a code point is shown as it is: ASCII from the blank to "~", and
// above ASCII the letters, marks, numbers, punctuation and symbols of
// Unicode. Everything else (controls, format characters, other spaces,
// separators, private use, unassigned) is escaped when quoted.
bool IsPrintable(char32_t cp);

// A text in double quotes with backslash escapes for quotes, backslashes,
// characters that are not printable and bytes that are not UTF-8. Error
// texts, help defaults and log field values show texts this way.
std::string Quote(std::string_view s);

// The same escapes without the quotes, and with quotes and backslashes left
// as they are: a text shown whole, such as a plain-text error answer, that
// must not carry a peer's control bytes to the reader's terminal.
std::string Escape(std::string_view s);

}  // namespace tovo_mg::common
