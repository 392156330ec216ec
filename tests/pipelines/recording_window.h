#pragma once

// A hidden message-only window that stands in for the setup window: woken by
// the worker's messages on the creating thread, it takes the queued reports
// and records them as readable lines, as the real window shows them.

#include <windows.h>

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
  int wake_count = 0;  // wake-up messages handled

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
      case WM_APP_DONE:
        ++self->wake_count;
        for (const WorkerReport& report : TakeWorkerReports(window)) {
          switch (report.kind) {
            case WM_APP_LOG:
              self->lines.push_back("log " + report.text);
              break;
            case WM_APP_STATUS:
              self->lines.push_back("status " + report.text);
              break;
            case WM_APP_PROGRESS:
              self->lines.push_back("progress " + std::to_string(report.value));
              break;
            case WM_APP_DONE:
              self->lines.push_back("done " + std::to_string(report.value) + " " + report.text);
              ++self->done_count;
              break;
          }
        }
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  HWND handle_ = nullptr;
};

}  // namespace brackenmoore
