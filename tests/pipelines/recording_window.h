#pragma once

// A hidden message-only window that stands in for the setup window: it
// receives the worker's four messages on the creating thread, records them
// as readable lines and frees each string payload, as the real window does.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "pipelines/installer_worker.h"

namespace brackenmoore {

class RecordingWindow {
 public:
  RecordingWindow() {
    static const ATOM window_class = [] {
      WNDCLASSW description{};
      description.lpfnWndProc = Procedure;
      description.hInstance = GetModuleHandleW(nullptr);
      description.lpszClassName = L"BmRecordingWindow";
      return RegisterClassW(&description);
    }();
    handle_ = CreateWindowExW(0, MAKEINTATOM(window_class), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, GetModuleHandleW(nullptr), this);
  }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;
  ~RecordingWindow() { Destroy(); }

  HWND handle() const { return handle_; }

  void Destroy() {
    if (handle_ != nullptr) DestroyWindow(handle_);
    handle_ = nullptr;
  }

  // Handles whatever is queued for this thread.
  void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }

  // Pumps until the final message arrived or `timeout_ms` passed.
  bool PumpUntilDone(DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (done_count == 0 && GetTickCount64() < deadline) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLPOSTMESSAGE);
      Pump();
    }
    return done_count > 0;
  }

  // "log <text>", "status <text>", "progress <n>" or "done <0|1> <text>".
  std::vector<std::string> lines;
  int done_count = 0;
  LPARAM last_progress_lparam = 0;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<RecordingWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case WM_APP_LOG:
      case WM_APP_STATUS:
      case WM_APP_DONE: {
        const std::unique_ptr<std::string> payload(reinterpret_cast<std::string*>(lparam));
        std::string line = message == WM_APP_LOG      ? "log "
                           : message == WM_APP_STATUS ? "status "
                                                      : "done " + std::to_string(wparam) + " ";
        self->lines.push_back(line + *payload);
        if (message == WM_APP_DONE) ++self->done_count;
        return 0;
      }
      case WM_APP_PROGRESS:
        self->lines.push_back("progress " + std::to_string(wparam));
        self->last_progress_lparam = lparam;
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  HWND handle_ = nullptr;
};

}  // namespace brackenmoore
