#pragma once

// Flushes and closes written output files on a few threads of their own.
// Closing a freshly written file can take milliseconds (on Windows a virus
// scanner looks at it while the close waits), so the thread that reads and
// writes goes on with the next file meanwhile. Portable: standard threads only.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brackenmoore::assets {

// A file whose bytes have all been handed to its stream; the last of them may
// still sit in the stream's buffer.
struct WrittenFile {
  std::unique_ptr<std::ofstream> stream;
  std::filesystem::path path;
  // Position in the run; of several failures the earliest is reported.
  std::size_t order = 0;
};

// Writes out what the stream still buffers and closes it; false when either
// failed. Runs on a closing thread.
using CloseFileStep = std::function<bool(std::ofstream& stream, const std::filesystem::path& path)>;

bool FlushAndClose(std::ofstream& stream, const std::filesystem::path& path);

// The earliest file whose flush or close failed. The file has been removed,
// since its data may be incomplete whatever its size.
struct FileCloseError {
  std::size_t order = 0;
  std::filesystem::path path;
  bool disk_full = false;  // the system said so (ENOSPC) when it failed
};

class FileCloser {
 public:
  // `close` empty means FlushAndClose. When no thread can be started, files
  // are closed on the submitting thread instead.
  FileCloser(std::size_t threads, std::size_t max_queued, CloseFileStep close);
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser();  // Finish()

  // Queues the file, waiting while `max_queued` files are queued already.
  // After a failure files are still accepted and closed.
  void Submit(WrittenFile file);

  // Whether closing some file has failed so far.
  bool Failed() const;

  // Closes every queued file and ends the threads; afterwards no stream is
  // open. The failure of the earliest file, if any failed.
  std::optional<FileCloseError> Finish();

 private:
  void Run();
  void CloseOne(WrittenFile file);

  CloseFileStep close_;
  std::size_t max_queued_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;    // files to close, or the end was asked for
  std::condition_variable has_room_;  // a file was taken from the queue
  std::deque<WrittenFile> queue_;
  bool ending_ = false;
  std::optional<FileCloseError> error_;
  std::vector<std::thread> threads_;
};

}  // namespace brackenmoore::assets
