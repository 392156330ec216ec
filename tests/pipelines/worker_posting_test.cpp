// Each string payload has exactly one owner: the window once the message is
// queued, the poster when it cannot be queued. Counting the live blocks of
// this program's heap shows which.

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

TEST(WorkerPostingTest, PayloadIsFreedWhenTheWindowIsGone) {
  RecordingWindow window;
  const HWND gone = window.handle();
  ASSERT_NE(gone, nullptr);
  window.Destroy();

  const long before = g_live_blocks;
  PostLog(gone, kText);
  PostStatus(gone, kText);
  PostDone(gone, false, kText);
  PostProgress(gone, 50);
  EXPECT_EQ(g_live_blocks, before);
}

TEST(WorkerPostingTest, QueuedPayloadLivesUntilTheWindowFreesIt) {
  RecordingWindow window;
  ASSERT_NE(window.handle(), nullptr);
  const long before = g_live_blocks;
  PostLog(window.handle(), kText);
  PostStatus(window.handle(), kText);
  PostDone(window.handle(), true, kText);
  EXPECT_GT(g_live_blocks, before);

  window.Pump();
  EXPECT_EQ(window.lines,
            (std::vector<std::string>{"log " + kText, "status " + kText, "done 1 " + kText}));
  window.lines.clear();
  window.lines.shrink_to_fit();
  EXPECT_EQ(g_live_blocks, before);
}

TEST(WorkerPostingTest, ProgressIsClampedAndCarriesNoPayload) {
  RecordingWindow window;
  ASSERT_NE(window.handle(), nullptr);
  window.last_progress_lparam = 1;
  for (const int percentage : {-5, 0, 42, 100, 150}) PostProgress(window.handle(), percentage);
  window.Pump();
  EXPECT_EQ(window.lines, (std::vector<std::string>{"progress 0", "progress 0", "progress 42",
                                                    "progress 100", "progress 100"}));
  EXPECT_EQ(window.last_progress_lparam, 0);
}

}  // namespace
}  // namespace brackenmoore
