#pragma once
// Record text as the tool prints it to a terminal or into tab-separated lines: a stored value
// cannot start a new row or column, nor send escape sequences. Pure.
#include <string>
#include <string_view>

namespace vellgard::tool {

// Whether a backslash of the text is doubled: in columns, so that every escape can be told from
// the same characters stored; a stored JSON value (already escaped where JSON wants it) keeps its own.
enum class Backslash { Double, Keep };

// `text` with every byte that could act on a terminal or a line-based reader written as an
// escape: tab, newline and carriage return as \t \n \r, the other C0 controls and DEL as \xHH,
// the C1 controls (U+0080-U+009F) and bytes that are not UTF-8 as \xHH per byte; the backslash as
// `backslash` says. Printable UTF-8 stays as it is.
std::string printable_text(std::string_view text, Backslash backslash = Backslash::Double);

}  // namespace vellgard::tool
