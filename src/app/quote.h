// Quoting of command-line values in error messages, as Go's strconv.Quote does it, so that
// whatever the user typed shows as visible text on one line.
#pragma once

#include <string>
#include <string_view>

namespace lodemark::app {

// The text in double quotes. A byte that is not part of valid UTF-8 becomes \xHH; '"' and '\'
// are escaped with a backslash; printable characters (IsPrint) stay as they are; \a, \b, \f,
// \n, \r, \t and \v are written so; other characters below U+0020 and U+007F become \xHH, the
// rest \uXXXX or, above U+FFFF, \UXXXXXXXX (lower-case hexadecimal digits throughout).
std::string QuoteValue(std::string_view s);

// True for the letters, marks, numbers, punctuation and symbols of Unicode (general categories
// L, M, N, P and S) and the ASCII space: the characters a terminal shows as something visible.
bool IsPrint(char32_t c);

}  // namespace lodemark::app
