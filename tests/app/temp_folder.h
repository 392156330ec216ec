#pragma once

// A fresh, uniquely named folder under the system temporary folder, removed
// with everything in it when the test ends.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace brackenmoore {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "bm-test-") {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    do {
      path_ = base / (prefix + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace brackenmoore
