#include "toolchain/output_lines.h"

namespace brackenmoore {

namespace {

// A line as a terminal would leave it: a CR inside it (a progress meter
// redrawing itself) returns to the start, so only the text after the last
// one stays; CRs at its end are dropped. No CR reaches the log.
std::string LastDrawnText(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t cr = line.rfind('\r');
  if (cr != std::string_view::npos) line.remove_prefix(cr + 1);
  return std::string(line);
}

}  // namespace

void TakeCompleteLines(std::string& pending, std::string_view chunk,
                       const OutputLineHandler& on_line) {
  // `pending` never holds a LF between calls, so the search starts at the
  // new bytes; the consumed front is erased once, not once per line.
  const size_t scan_from = pending.size();
  pending.append(chunk);
  size_t line_start = 0;
  for (size_t lf = pending.find('\n', scan_from); lf != std::string::npos;
       lf = pending.find('\n', line_start)) {
    on_line(LastDrawnText(std::string_view(pending).substr(line_start, lf - line_start)));
    line_start = lf + 1;
  }
  pending.erase(0, line_start);
}

void TakeLastLine(std::string& pending, const OutputLineHandler& on_line) {
  if (pending.empty()) return;
  const std::string line = LastDrawnText(pending);
  pending.clear();
  on_line(line);
}

}  // namespace brackenmoore
