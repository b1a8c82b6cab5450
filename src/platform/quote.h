#pragma once

#include <string>
#include <string_view>

namespace corkboard {

// Double-quotes `text` with backslash escapes the way Go's %q does: printable
// characters stay, \a \b \f \n \r \t \v \\ \" get their short escapes, other
// control characters become \xHH (or \uHHHH / \UHHHHHHHH for non-ASCII code
// points that are not printable), and each byte of invalid UTF-8 becomes \xHH.
// Error texts that quote user input (URLs, path segments) and log values use it.
std::string quote(std::string_view text);

}  // namespace corkboard
