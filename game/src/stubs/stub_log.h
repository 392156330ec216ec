#pragma once

// The game host's log, brackenmoore.log in the data folder, and the console
// system calls that the host answers itself instead of the console. Each
// stubbed call is logged the first time it happens only: a game polls some
// of them every frame.

#include <windows.h>

#include <corvane/runtime.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace brackenmoore::stubs {

struct LogState {
  std::mutex mutex;
  std::filesystem::path file;  // empty: debugger output only
  std::set<std::string, std::less<>> reported_stubs;
};

// Stubs and hooks are called from generated code without a context of their
// own, so the log is process-wide.
inline LogState& ProcessLog() {
  static LogState state;
  return state;
}

namespace detail {

// The caller holds the mutex.
inline void WriteLocked(LogState& state, std::string_view line) {
  std::string text(line);
  text += "\r\n";
  OutputDebugStringA(text.c_str());
  if (state.file.empty()) return;
  std::ofstream out(state.file, std::ios::binary | std::ios::app);
  out << text;  // a log that cannot be written must not stop the game
}

}  // namespace detail

// Starts a fresh log at `file`, replacing an earlier run's.
inline void OpenLogFile(const std::filesystem::path& file) {
  LogState& state = ProcessLog();
  std::lock_guard lock(state.mutex);
  state.file = file;
  std::ofstream truncate(file, std::ios::binary | std::ios::trunc);
}

// One UTF-8 line without line end.
inline void WriteLog(std::string_view line) {
  LogState& state = ProcessLog();
  std::lock_guard lock(state.mutex);
  detail::WriteLocked(state, line);
}

// "[STUB] <function>: <behaviour>" on the first call of `function`.
inline void LogStubCall(std::string_view function, std::string_view behaviour) {
  LogState& state = ProcessLog();
  std::lock_guard lock(state.mutex);
  if (!state.reported_stubs.emplace(function).second) return;
  detail::WriteLocked(state, "[STUB] " + std::string(function) + ": " + std::string(behaviour));
}

// The console calls implemented in xbox_stubs.cpp, for CorvaneLaunchInfo.
std::span<const CorvaneImportOverride> XboxStubImports();

}  // namespace brackenmoore::stubs
