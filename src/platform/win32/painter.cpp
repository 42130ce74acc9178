#include "platform/win32/painter.h"

#include <windows.h>
// After windows.h, which they need.
#include <dwmapi.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/winapi.h"
#include "platform/win32/displays.h"

namespace platform::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"qorv-companion-paint";
// Sent (not posted) to a window with the new colour in wParam: the sender returns once the
// window has painted it.
constexpr UINT kPaintMessage = WM_APP + 1;

LRESULT CALLBACK paintProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      HBRUSH brush =
          CreateSolidBrush(static_cast<COLORREF>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)));
      RECT all;
      GetClientRect(hwnd, &all);
      FillRect(dc, &all, brush);
      DeleteObject(brush);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT fills the whole window
    case WM_SETCURSOR:
      SetCursor(nullptr);
      return TRUE;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_CLOSE:
      return 0;  // only the calibration closes these windows (Alt+F4 is refused)
    case kPaintMessage:
      // Back to the top of the topmost windows: one opened since (a notification, the
      // taskbar) would hide part of the display from the camera.
      SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(wp));
      RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
      GdiFlush();
      return 1;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

core::Status registerClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = paintProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  // No class cursor: WM_SETCURSOR hides the pointer over the windows.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return core::failf("paint windows: register the window class: {}",
                       core::win::win32ErrorText(GetLastError()));
  return {};
}

// A black popup over the display, shown without taking the focus from the user's window.
core::Result<HWND> openWindow(const companion::Display& d) {
  HWND hwnd =
      CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kWindowClass,
                      core::win::widen(companion::kPaintTitle).c_str(), WS_POPUP, d.x, d.y, d.width,
                      d.height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr)
    return core::failf("paint window for display {}: {}", core::quote(d.id),
                       core::win::win32ErrorText(GetLastError()));
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(RGB(0, 0, 0)));
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  UpdateWindow(hwnd);
  return hwnd;
}

// Waits until what was drawn has been presented: with desktop composition a window's drawing
// reaches the screen at the compositor's next pass. Without composition there is nothing to
// wait for (DwmFlush then fails, which is fine).
void present() {
  GdiFlush();
  DwmFlush();
}

bool connected(const std::string& id) {
  return std::ranges::any_of(listDisplays(),
                             [&id](const companion::Display& d) { return d.id == id; });
}

class Win32Painter : public companion::ScreenPainter {
 public:
  Win32Painter() = default;
  ~Win32Painter() override { Close(); }
  Win32Painter(const Win32Painter&) = delete;
  Win32Painter& operator=(const Win32Painter&) = delete;

  // Starts the windows' thread and waits until every display is covered.
  core::Status open() {
    std::promise<core::Status> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] {
      // The thread's message queue exists before open() returns, so that Close's WM_QUIT
      // cannot be lost.
      MSG msg;
      PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      threadId_ = GetCurrentThreadId();
      core::Status st = registerClass();
      for (const auto& d : st ? listDisplays() : std::vector<companion::Display>{}) {
        auto w = openWindow(d);
        if (!w) {
          st = core::fail(w.error());
          break;
        }
        wins_[d.id] = *w;
      }
      if (!st) closeWindows();
      made.set_value(st);
      if (!st) return;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      closeWindows();
    });
    core::Status st = ready.get();
    if (!st) {
      thread_.join();
      return st;
    }
    present();
    return {};
  }

  core::Status Paint(const std::string& screenID, calibration::Colour colour) override {
    std::lock_guard lk(mu_);
    auto it = wins_.find(screenID);
    // A window whose display went away is moved onto another one by the system; painting it
    // would light up the wrong display.
    if (it == wins_.end() || !thread_.joinable() || !connected(screenID))
      return core::failf("display {} is not connected", core::quote(screenID));
    // The colour's own alpha is not used: the windows are always opaque.
    if (SendMessageW(it->second, kPaintMessage, RGB(colour.R, colour.G, colour.B), 0) != 1)
      return core::failf("display {} is not connected", core::quote(screenID));
    present();
    return {};
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return;
    // The thread destroys its windows as its loop ends (the system would, as the thread ends).
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  // On the windows' thread.
  void closeWindows() {
    for (const auto& [id, hwnd] : wins_) DestroyWindow(hwnd);
    wins_.clear();
    GdiFlush();
  }

  std::mutex mu_;
  std::thread thread_;
  DWORD threadId_ = 0;
  // Filled by the windows' thread before open() returns and emptied by it as it ends (Close
  // holds the lock meanwhile); read-only in between.
  std::map<std::string, HWND> wins_;
};

}  // namespace

core::Result<std::unique_ptr<companion::ScreenPainter>> openPainter() {
  auto painter = std::make_unique<Win32Painter>();
  if (auto st = painter->open(); !st) return core::fail(st.error());
  return std::unique_ptr<companion::ScreenPainter>(std::move(painter));
}

}  // namespace platform::win32
