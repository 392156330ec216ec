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
// The window's controls take part in the dialog manager's keyboard handling.
inline constexpr DWORD kSetupWindowExStyle = WS_EX_CONTROLPARENT;
// The client area at 96 DPI; the window scales it to its own DPI.
inline constexpr int kSetupClientWidth = 684;
inline constexpr int kSetupClientHeight = 520;

LRESULT CALLBACK SetupWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The message loop's keyboard handling for the window, as a dialog's: Tab
// and Shift+Tab, Enter for the default button, Escape, access keys. True when
// the message has been handled (and dispatched); false when the loop
// translates and dispatches it as usual.
bool IsSetupWindowMessage(HWND window, MSG* message);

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
