#pragma once

// The setup wizard window: its procedure, the folder and file pickers, and
// the job it builds from its fields.

#include <windows.h>

#include <filesystem>
#include <optional>

#include "pipelines/installer_worker.h"

namespace brackenmoore {

inline constexpr wchar_t kSetupWindowClass[] = L"BrackenmooreRecompSetupWnd";
inline constexpr wchar_t kSetupWindowTitle[] = L"BrackenmooreRecomp \u2014 Setup & Builder";
inline constexpr DWORD kSetupWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
inline constexpr int kSetupClientWidth = 684;
inline constexpr int kSetupClientHeight = 520;

LRESULT CALLBACK SetupWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Enables or disables the twelve input controls (fields, browse buttons,
// lists, check box, "Install & Build").
void EnableInputs(HWND window, bool enable);

std::optional<std::filesystem::path> PickFolder(HWND owner, const wchar_t* title);
std::optional<std::filesystem::path> PickIsoFile(HWND owner);

// List selections as the job's values; anything unexpected gives the default.
config::MountMode MountModeForIndex(LRESULT index);
config::GameLanguage LanguageForIndex(LRESULT index);
int ResolutionScaleForIndex(LRESULT index);

}  // namespace brackenmoore
