#pragma once

// The window's build job, run on a worker thread. It reports only through
// messages posted to the window; the window frees every string payload.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/user_config.h"

namespace brackenmoore {

// The worker's reports wait in a queue for the window; a posted message only
// wakes the window to take them, so a flood of build lines costs one message,
// not one each, and none is lost when the window's message queue is full.
// WM_APP_LOG is posted when the queue turns non-empty, WM_APP_DONE after the
// final report; on either the window takes the whole queue. The four names
// also tell the kinds of report apart.
inline constexpr UINT WM_APP_LOG = WM_APP + 1;       // one UTF-8 line
inline constexpr UINT WM_APP_PROGRESS = WM_APP + 2;  // percentage 0..100
inline constexpr UINT WM_APP_STATUS = WM_APP + 3;    // status text
inline constexpr UINT WM_APP_DONE = WM_APP + 4;      // 1 success, 0 failure; final text

struct WorkerReport {
  UINT kind = WM_APP_LOG;
  int value = 0;  // the percentage, or 1 / 0 for WM_APP_DONE
  std::string text;
};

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

// Each queues one report for `window`. When the window is gone the report is
// dropped. PostDone makes sure its wake-up reaches the window, retrying while
// the window exists.
void PostLog(HWND window, const std::string& text);
void PostStatus(HWND window, const std::string& text);
void PostProgress(HWND window, int percentage);
void PostDone(HWND window, bool success, const std::string& text);

// Every report queued for `window`, oldest first; the queue is then empty.
std::vector<WorkerReport> TakeWorkerReports(HWND window);

// The game executable the last successful run installed; empty before.
// Written by the worker before its WM_APP_DONE, read by the window after it.
const std::filesystem::path& InstalledGameExecutable();

}  // namespace brackenmoore
