#pragma once

// Test side of the scanner stand-in (scanner_double.exe): runs it over some
// folders for as long as the object lives, and reads back which files it
// held.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brackenmoore {

class ScannerDouble {
 public:
  // Starts the scanner over `folders` (which must exist) and waits until
  // every watch is in place. Each file written there is then held for
  // `hold_ms`, except files whose names begin with a text in
  // `left_alone`.
  explicit ScannerDouble(const std::vector<std::filesystem::path>& folders, int hold_ms = 300,
                         const std::vector<std::wstring>& left_alone = {});
  ScannerDouble(const ScannerDouble&) = delete;
  ScannerDouble& operator=(const ScannerDouble&) = delete;
  // Ends the scanner; whatever it held is let go.
  ~ScannerDouble();

  // Whether it started and is watching.
  bool running() const;
  // The files it has taken so far, in the order it took them (UTF-8 paths).
  std::vector<std::string> HeldFiles() const;
  // Waits up to `timeout_ms` until it has taken `file`.
  bool WaitUntilHeld(const std::filesystem::path& file, DWORD timeout_ms) const;

 private:
  std::vector<std::string> LogLines() const;

  std::filesystem::path log_;
  PROCESS_INFORMATION process_{};
  HANDLE job_ = nullptr;
  bool ready_ = false;
};

}  // namespace brackenmoore
