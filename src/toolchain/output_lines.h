#pragma once

// Splits a child's output into lines as it arrives. A line ends at LF; of a
// line that holds CRs (a progress meter that redraws itself) only the text
// after the last CR that is not at its end is kept, and the CRs at its end
// are dropped, so no CR reaches a log. Other bytes pass unchanged.

#include <functional>
#include <string>
#include <string_view>

namespace brackenmoore {

using OutputLineHandler = std::function<void(const std::string& line)>;

// Appends `chunk` to `pending` and hands every line completed by it to
// `on_line`, empty lines included; the unfinished rest stays in `pending`.
void TakeCompleteLines(std::string& pending, std::string_view chunk,
                       const OutputLineHandler& on_line);

// At the end of the output: a non-empty rest becomes the last line (one
// trailing CR dropped), so output without a final line end is not lost.
void TakeLastLine(std::string& pending, const OutputLineHandler& on_line);

}  // namespace brackenmoore
