// Text quoting with backslash escapes, shared by log values and error
// messages: a text is written between double quotes; \" and \\ for quote
// and backslash, \a \b \f \n \r \t \v for those controls, \xHH for other
// ASCII controls, DEL and bytes that are not valid UTF-8, \uHHHH or
// \UHHHHHHHH for characters that are not printable; printable characters,
// non-ASCII ones included, as they are.
#pragma once

#include <string>
#include <string_view>

namespace pgvaulter::lib::text {

// Quote returns s between double quotes with the escapes above.
std::string Quote(std::string_view s);

// NeedsQuoting reports whether s must be quoted to stand as one bare word in
// a key=value line: empty, or holding a space, '=', '"', an ASCII control
// character, invalid UTF-8, or a non-ASCII character that is a space or not
// printable. A backslash alone does not.
bool NeedsQuoting(std::string_view s);

// QuoteIfNeeded returns s unchanged, or Quote(s) when NeedsQuoting(s).
std::string QuoteIfNeeded(std::string_view s);

}  // namespace pgvaulter::lib::text
