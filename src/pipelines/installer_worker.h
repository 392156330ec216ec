#pragma once

// The window's build job, run on a worker thread. It reports only through
// messages posted to the window; the window frees every string payload.

#include <windows.h>

#include <filesystem>
#include <string>

#include "config/user_config.h"

namespace brackenmoore {

inline constexpr UINT WM_APP_LOG = WM_APP + 1;       // lParam: std::string* (one UTF-8 line)
inline constexpr UINT WM_APP_PROGRESS = WM_APP + 2;  // wParam: percentage 0..100
inline constexpr UINT WM_APP_STATUS = WM_APP + 3;    // lParam: std::string* (status text)
inline constexpr UINT WM_APP_DONE = WM_APP + 4;      // wParam: 1 success; lParam: std::string*

struct BuildJobConfig {
  std::filesystem::path source_root;
  std::filesystem::path game_path;
  std::filesystem::path sdk_path;
  std::filesystem::path install_dir;
  config::MountMode mount_mode = config::MountMode::kDiscImage;
  config::GameLanguage language = config::GameLanguage::kEnglish;
  int resolution_scale = 1;
  bool create_shortcut = true;
};

// The whole job, ending with exactly one WM_APP_DONE.
void RunInstallerWorker(HWND window, BuildJobConfig job);

// Starts RunInstallerWorker on a new thread; false when the thread cannot be
// created (the job is then dropped and nothing is posted).
bool StartInstallerWorker(HWND window, BuildJobConfig job, HANDLE& thread);

// Each posts one message with a fresh heap copy of the text. When the window
// is gone the copy is freed here instead of leaking.
void PostLog(HWND window, const std::string& text);
void PostStatus(HWND window, const std::string& text);
void PostProgress(HWND window, int percentage);
void PostDone(HWND window, bool success, const std::string& text);

// The game executable the last successful run installed; empty before.
// Written by the worker before its WM_APP_DONE, read by the window after it.
const std::filesystem::path& InstalledGameExecutable();

}  // namespace brackenmoore
