#include "toolchain/output_lines.h"

namespace brackenmoore {

void TakeCompleteLines(std::string& pending, std::string_view chunk,
                       const OutputLineHandler& on_line) {
  // `pending` never holds a LF between calls, so the search starts at the
  // new bytes; the consumed front is erased once, not once per line.
  const size_t scan_from = pending.size();
  pending.append(chunk);
  size_t line_start = 0;
  for (size_t lf = pending.find('\n', scan_from); lf != std::string::npos;
       lf = pending.find('\n', line_start)) {
    size_t line_end = lf;
    if (line_end > line_start && pending[line_end - 1] == '\r') --line_end;
    on_line(pending.substr(line_start, line_end - line_start));
    line_start = lf + 1;
  }
  pending.erase(0, line_start);
}

void TakeLastLine(std::string& pending, const OutputLineHandler& on_line) {
  if (pending.empty()) return;
  if (pending.back() == '\r') pending.pop_back();
  std::string line;
  line.swap(pending);
  on_line(line);
}

}  // namespace brackenmoore
