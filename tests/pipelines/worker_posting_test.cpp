// The worker's reports wait in a queue for the window, and a posted message
// only wakes the window: any number of lines costs one message, none is lost,
// and nothing is kept for a window that is gone. Counting the live blocks of
// this program's heap shows that.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "pipelines/installer_worker.h"
#include "pipelines/recording_window.h"

namespace {
std::atomic<long> g_live_blocks{0};
}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    ++g_live_blocks;
    return block;
  }
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  --g_live_blocks;
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace brackenmoore {
namespace {

// Longer than any string keeps inside itself.
const std::string kText(300, 'x');

TEST(WorkerPostingTest, NothingIsKeptForAWindowThatIsGone) {
  RecordingWindow window;
  const HWND gone = window.handle();
  ASSERT_NE(gone, nullptr);
  window.Destroy();

  const long before = g_live_blocks;
  PostLog(gone, kText);
  PostStatus(gone, kText);
  PostDone(gone, false, kText);
  PostProgress(gone, 50);
  EXPECT_TRUE(TakeWorkerReports(gone).empty());
  EXPECT_EQ(g_live_blocks, before);
}

TEST(WorkerPostingTest, AFloodOfLinesWakesTheWindowOnceAndKeepsTheirOrder) {
  RecordingWindow window;
  ASSERT_NE(window.handle(), nullptr);
  const long before = g_live_blocks;
  std::vector<std::string> expected;
  for (int i = 0; i < 30000; ++i) {
    PostLog(window.handle(), "line " + std::to_string(i));
    expected.push_back("log line " + std::to_string(i));
  }
  PostStatus(window.handle(), kText);
  PostProgress(window.handle(), 150);
  PostDone(window.handle(), true, kText);
  expected.insert(expected.end(), {"status " + kText, "progress 100", "done 1 " + kText});

  window.Pump();
  EXPECT_EQ(window.lines, expected);
  // One wake-up for the lines, one for the end (which then finds nothing new).
  EXPECT_EQ(window.wake_count, 2);
  EXPECT_EQ(window.done_count, 1);
  window.lines.clear();
  window.lines.shrink_to_fit();
  expected.clear();
  expected.shrink_to_fit();
  EXPECT_EQ(g_live_blocks, before);
}

TEST(WorkerPostingTest, ProgressIsClamped) {
  RecordingWindow window;
  ASSERT_NE(window.handle(), nullptr);
  for (const int percentage : {-5, 0, 42, 100, 150}) PostProgress(window.handle(), percentage);
  window.Pump();
  EXPECT_EQ(window.lines, (std::vector<std::string>{"progress 0", "progress 0", "progress 42",
                                                    "progress 100", "progress 100"}));
}

}  // namespace
}  // namespace brackenmoore
