/*
 * Feeds lines of download-script output with made-up arrival times to HandleDownloadLine and
 * checks what comes back through its two callbacks: text for the log, and bar fractions with
 * captions. One DownloadReport lives through a whole Feed call, so the limits on how often
 * captions and log lines appear, and the furthest bar position, carry over from line to line.
 * Times are offsets from a fixed instant, so no test waits for a clock.
 */
#include "toolchain/download_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace brackenmoore {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What one download's lines gave: log lines and (fraction, caption) pairs.
struct Seen {
  std::vector<std::string> log;
  std::vector<std::pair<double, std::string>> shown;
};

// Feeds `lines`, the i-th at `at[i]` ms after the start.
Seen Feed(const std::vector<std::pair<int, std::string>>& lines) {
  Seen seen;
  DownloadReport report;
  // The bar may move only between 0.10 and 0.16 here: half of a known total gives 0.13. The third
  // value begins each caption, the fourth each log line made from a record.
  report.stage = {0.10, 0.16, "Downloading Corvane SDK v0.12.0...", "[SDK] "};
  const Clock::time_point start{};
  for (const auto& [at, line] : lines) {
    HandleDownloadLine(
        report, line, start + milliseconds(at),
        [&seen](const std::string& text) { seen.log.push_back(text); },
        [&seen](double fraction, const std::string& caption) {
          seen.shown.emplace_back(fraction, caption);
        });
  }
  return seen;
}

// A total of 0 stands for a size that is not known.
std::string Record(std::uint64_t received, std::uint64_t total) {
  return "[DOWNLOAD] " + std::to_string(received) + " " + std::to_string(total);
}

TEST(DownloadProgressTest, AmountsInMiBOrKiB) {
  EXPECT_EQ(DownloadAmountText(12 * kMiB + kMiB / 2, 48 * kMiB), "12.5 of 48.0 MiB");
  EXPECT_EQ(DownloadAmountText(0, 48 * kMiB), "0.0 of 48.0 MiB");
  EXPECT_EQ(DownloadAmountText(300 * kMiB, 0), "300.0 MiB");
  // The total picks the unit for both numbers: with 2048 bytes in all, 512 is written as 0.5 KiB,
  // while 0 of 48 MiB above stays in MiB.
  EXPECT_EQ(DownloadAmountText(512, 2048), "0.5 of 2.0 KiB");
}

// A 100 MiB download at 2 MiB a second, with the script's record every
// second: the caption moves every second, within the step, and the log gets
// one line per tenth and the last line with the size and time.
TEST(DownloadProgressTest, CaptionEverySecondLogEveryTenth) {
  std::vector<std::pair<int, std::string>> lines = {{0, "[SDK] Downloading sdk.zip (100 MB)..."}};
  for (int second = 1; second <= 50; ++second) {
    lines.push_back({second * 1000, Record(second * 2 * kMiB, 100 * kMiB)});
  }
  lines.push_back({50'100, "[DOWNLOAD-DONE] " + std::to_string(100 * kMiB) + " 50100"});
  lines.push_back({50'200, "[SDK] Extracting Corvane SDK archive..."});
  const Seen seen = Feed(lines);

  ASSERT_EQ(seen.shown.size(), 50u);
  EXPECT_EQ(seen.shown[0].second, "Downloading Corvane SDK v0.12.0... 2.0 of 100.0 MiB");
  // 2 of 100 MiB is a fiftieth of the 0.06 span: 0.10 + 0.0012.
  EXPECT_NEAR(seen.shown[0].first, 0.1012, 1e-4);
  EXPECT_NEAR(seen.shown.back().first, 0.16, 1e-9);
  for (size_t i = 1; i < seen.shown.size(); ++i) {
    EXPECT_GE(seen.shown[i].first, seen.shown[i - 1].first);
  }
  std::vector<std::string> expected_log = {"[SDK] Downloading sdk.zip (100 MB)..."};
  for (int tenth = 1; tenth <= 10; ++tenth) {
    expected_log.push_back("[SDK] Downloaded " + std::to_string(tenth * 10) + " % (" +
                           std::to_string(tenth * 10) + ".0 of 100.0 MiB)");
  }
  expected_log.push_back("[SDK] Download complete: 100.0 MiB in 50 s.");
  expected_log.push_back("[SDK] Extracting Corvane SDK archive...");
  EXPECT_EQ(seen.log, expected_log);
}

TEST(DownloadProgressTest, RecordsFasterThanASecondAreThinnedOut) {
  std::vector<std::pair<int, std::string>> lines;
  for (int at = 0; at <= 3000; at += 100) lines.push_back({at, Record(at * 1000, 4'000'000)});
  const Seen seen = Feed(lines);
  // The record at 800 ms is held back and the one at 900 is not, so the least gap lies between the
  // two. At 900 ms 900,000 of 4,000,000 bytes are in, 0.86 of 3.81 MiB before rounding.
  ASSERT_EQ(seen.shown.size(), 4u);  // at 0, 900 (not 1000), 1800, 2700 ms
  EXPECT_EQ(seen.shown[1].second, "Downloading Corvane SDK v0.12.0... 0.9 of 3.8 MiB");
}

// A try that starts over reports fewer bytes again: the bar stays where it was.
TEST(DownloadProgressTest, TheBarNeverGoesBack) {
  const Seen seen = Feed({{0, Record(8 * kMiB, 10 * kMiB)},
                          {1000, Record(kMiB, 10 * kMiB)},
                          {2000, Record(9 * kMiB, 10 * kMiB)}});
  ASSERT_EQ(seen.shown.size(), 3u);
  // 8 of 10 MiB puts the bar at 0.148; 1 MiB alone would mean 0.106. The bar is held, but the
  // caption follows the real amount.
  EXPECT_DOUBLE_EQ(seen.shown[1].first, seen.shown[0].first);
  EXPECT_EQ(seen.shown[1].second, "Downloading Corvane SDK v0.12.0... 1.0 of 10.0 MiB");
  EXPECT_GT(seen.shown[2].first, seen.shown[0].first);
}

TEST(DownloadProgressTest, UnknownTotalKeepsTheBarAndLogsEvery32MiB) {
  const Seen seen = Feed({{0, Record(10 * kMiB, 0)},
                          {1000, Record(40 * kMiB, 0)},
                          {2000, Record(70 * kMiB, 0)},
                          {3000, "[DOWNLOAD-DONE] " + std::to_string(70 * kMiB) + " 3000"}});
  ASSERT_EQ(seen.shown.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(seen.shown[i].first, 0.10);
  EXPECT_EQ(seen.shown[2].second, "Downloading Corvane SDK v0.12.0... 70.0 MiB");
  // Complete: the step's end.
  EXPECT_EQ(seen.shown[3], std::make_pair(0.16, std::string("Downloading Corvane SDK v0.12.0... "
                                                            "70.0 of 70.0 MiB")));
  // 10 MiB logs nothing, 40 has passed 32 and 70 has passed 64. The 70 counts although it is just
  // 30 above the last logged amount, so the step is not measured from there.
  EXPECT_EQ(seen.log, (std::vector<std::string>{
                          "[SDK] Downloaded 40.0 MiB",
                          "[SDK] Downloaded 70.0 MiB",
                          "[SDK] Download complete: 70.0 MiB in 3.0 s.",
                      }));
}

TEST(DownloadProgressTest, LinesThatOnlyLookLikeRecordsGoToTheLog) {
  // Too few or too many numbers, a non-number, and a tag that merely begins alike. Each must reach
  // the log unchanged, without the stage's prefix.
  const std::vector<std::string> lines = {"[DOWNLOAD] 12", "[DOWNLOAD] 1 2 3", "[DOWNLOAD] x 2",
                                          "[DOWNLOAD-DONE] 5", "[DOWNLOADED] 1 2"};
  std::vector<std::pair<int, std::string>> fed;
  for (const std::string& line : lines) fed.push_back({0, line});
  const Seen seen = Feed(fed);
  EXPECT_EQ(seen.log, lines);
  EXPECT_TRUE(seen.shown.empty());
}

}  // namespace
}  // namespace brackenmoore
