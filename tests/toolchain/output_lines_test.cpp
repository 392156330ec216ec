/*
 * Checks how command output that arrives in arbitrary pieces is cut into lines. TakeCompleteLines
 * hands over each line that has its LF and leaves the rest in `pending`; TakeLastLine hands over
 * that rest once the output has ended, so it must come after the last piece.
 */
#include "toolchain/output_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackenmoore {
namespace {

struct LineCase {
  const char* name;
  std::string output;
  std::vector<std::string> lines;
};

const std::vector<LineCase>& LineCases() {
  // The last case gives lengths because its text holds a NUL byte, which would end a plain literal
  // early.
  static const std::vector<LineCase> cases = {
      {"CR LF, LF, empty line, no final line end", "a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"all CRs before LF are dropped", "x\r\r\n", {"x"}},
      {"final lone CR is an empty line", "a\n\r", {"a", ""}},
      {"a meter redrawn with CR leaves its last state",
       "  0 48.0M    0  831k\r 85 48.0M   85 41.4M\r100 48.0M  100 48.0M\r\n",
       {"100 48.0M  100 48.0M"}},
      {"CR inside a line keeps what follows it", "a\rb\n", {"b"}},
      {"CR inside the last line without LF", "a\rb", {"b"}},
      {"lone LF is one empty line", "\n", {""}},
      {"CR LF alone is one empty line", "\r\n", {""}},
      {"nothing gives no line", "", {}},
      {"bytes pass unchanged",
       std::string("\xe2\x80\x94\x00\xff\n", 6),
       {std::string("\xe2\x80\x94\x00\xff", 5)}},
  };
  return cases;
}

std::vector<std::string> Split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  const OutputLineHandler collect = [&lines](const std::string& line) { lines.push_back(line); };
  // Carries an unfinished line, or a CR whose LF has not come yet, from one read to the next.
  std::string pending;
  for (const std::string& chunk : chunks) TakeCompleteLines(pending, chunk, collect);
  TakeLastLine(pending, collect);
  return lines;
}

TEST(OutputLinesTest, SplitsAtLfAndKeepsNoCrWhereverReadsEnd) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split({c.output}), c.lines);
    // The same bytes arriving in two reads split at every possible point,
    // including between a CR and its LF.
    for (size_t cut = 0; cut <= c.output.size(); ++cut) {
      // The first and the last cut give an empty read, which must change nothing.
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_EQ(Split({c.output.substr(0, cut), c.output.substr(cut)}), c.lines);
    }
  }
}

TEST(OutputLinesTest, LineSpreadOverManyReadsIsDeliveredOnceAndWhole) {
  const std::string long_line(5000, 'x');
  std::vector<std::string> chunks;
  // 5000 characters come as reads of 2048, 2048 and 904, none with an LF.
  for (size_t i = 0; i < long_line.size(); i += 2048) chunks.push_back(long_line.substr(i, 2048));
  chunks.push_back("\r\nnext");
  EXPECT_EQ(Split(chunks), (std::vector<std::string>{long_line, "next"}));
}

TEST(OutputLinesTest, CompleteLinesArriveBeforeTheOutputEnds) {
  std::vector<std::string> lines;
  std::string pending;
  TakeCompleteLines(pending, "one\ntw",
                    [&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
  // The unfinished part waits here for the next read or for TakeLastLine.
  EXPECT_EQ(pending, "tw");
}

}  // namespace
}  // namespace brackenmoore
