/*
 * Changes variables of the current process and puts the former values back on destruction. Each
 * change first saves the present value, even for a name changed before, and the destructor walks
 * the records backwards so that the oldest value is written last.
 */
#pragma once

// Sets process environment variables for one test and restores them after.

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackenmoore {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }

  void Set(const std::wstring& name, const std::wstring& value) {
    Save(name);
    SetEnvironmentVariableW(name.c_str(), value.c_str());
  }

  void Unset(const std::wstring& name) {
    Save(name);
    SetEnvironmentVariableW(name.c_str(), nullptr);
  }

 private:
  void Save(const std::wstring& name) {
    std::optional<std::wstring> value;
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    // Zero means unset, while an empty variable still reports 1 for its terminator. The second
    // call returns the length without the terminator, and resize drops it.
    if (size > 0) {
      std::wstring text(size, L'\0');
      text.resize(GetEnvironmentVariableW(name.c_str(), text.data(), size));
      value = std::move(text);
    }
    saved_.emplace_back(name, std::move(value));
  }

  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

}  // namespace brackenmoore
