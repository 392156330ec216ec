#include "assets/file_closer.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace brackenmoore::assets {

namespace {

// Waking a sleeping closing thread costs a context switch, which on Linux is
// more than the close itself: one is woken only once this many files wait.
constexpr std::size_t kWakeBatch = 4;

}  // namespace

bool FlushAndClose(std::ofstream& stream, const std::filesystem::path& /*path*/) {
  stream.flush();
  stream.close();
  return !stream.fail();
}

FileCloser::FileCloser(std::size_t threads, std::size_t max_queued, CloseFileStep close)
    : close_(close ? std::move(close) : CloseFileStep(FlushAndClose)),
      max_queued_(std::max<std::size_t>(max_queued, 1)) {
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: Submit then closes files itself.
  }
}

FileCloser::~FileCloser() { Finish(); }

void FileCloser::Submit(WrittenFile file) {
  if (threads_.empty()) {
    CloseOne(std::move(file));
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    has_room_.wait(lock, [this] { return queue_.size() < max_queued_; });
    queue_.push_back(std::move(file));
    if (queue_.size() < std::min(kWakeBatch, max_queued_)) return;
  }
  queued_.notify_one();
}

bool FileCloser::Failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_.has_value();
}

std::optional<FileCloseError> FileCloser::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void FileCloser::Run() {
  for (;;) {
    WrittenFile file;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A closing thread that is busy takes every queued file before it
      // sleeps; a sleeping one wakes for a batch (or for the end).
      queued_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;  // asked to end, and nothing is left
      file = std::move(queue_.front());
      queue_.pop_front();
    }
    has_room_.notify_one();
    CloseOne(std::move(file));
  }
}

void FileCloser::CloseOne(WrittenFile file) {
  errno = 0;
  const bool closed = close_(*file.stream, file.path);
  const bool disk_full = !closed && errno == ENOSPC;
  file.stream.reset();  // closed by now, also when the step gave up half-way
  if (closed) return;

  std::error_code ec;
  std::filesystem::remove(file.path, ec);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error_ || file.order < error_->order) {
    error_ = FileCloseError{file.order, std::move(file.path), disk_full};
  }
}

}  // namespace brackenmoore::assets
