/*
 * Shows an icon in the taskbar's notification area and turns its mouse events into the menu's
 * callbacks. create makes two icons from RGBA pixels, opens a hidden window and adds the icon with
 * that window as its target; mouse events then reach windowProc, which finds its State through the
 * window's user data. setWatching only posts a message, so after create the state changes on the
 * window's thread alone and needs no lock. The destructor must run on that thread too, because
 * DestroyWindow works only there.
 */
#include "platform/win32/tray.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>

#include "core/log.h"
#include "core/winapi.h"

namespace platform::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"qorv-companion-tray";
constexpr UINT kIconId = 1;
// The icon's mouse events, and the picture change posted from other threads.
constexpr UINT kNotifyMessage = WM_APP + 1;
constexpr UINT kSetWatchingMessage = WM_APP + 2;

// Numbering starts at 1 because TrackPopupMenu returns 0 when nothing was chosen.
enum Command : UINT { kShow = 1, kFlush, kUpdates, kQuit };

// An icon from RGBA pixels: a 32-bit top-down colour bitmap with its alpha (straight, as icons
// take it) and an all-opaque mask, which 32-bit icons ignore.
HICON makeIcon(const TrayPicture& p) {
  // Keeps the copy loop below inside both buffers: a 32 × 32 picture must have exactly 32 * 32 * 4
  // = 4096 bytes. The cast comes first so that the product is computed in size_t, not int.
  if (p.size <= 0 || p.rgba.size() != static_cast<size_t>(p.size) * p.size * 4) return nullptr;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = p.size;
  // A negative height puts the top row first in memory, as in TrayPicture; a positive one would
  // turn the picture upside down.
  h.bV5Height = -p.size;
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00ff0000;
  h.bV5GreenMask = 0x0000ff00;
  h.bV5BlueMask = 0x000000ff;
  h.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color =
      CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  // With the masks above a pixel lies in memory as B, G, R, A, so red and blue change places: 6e
  // 4f 33 ff is written as 33 4f 6e ff.
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    out[i] = p.rgba[i + 2];
    out[i + 1] = p.rgba[i + 1];
    out[i + 2] = p.rgba[i];
    out[i + 3] = p.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(p.size, p.size, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are freed whether or not it succeeded. The
  // caller owns the icon.
  DeleteObject(color);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

}  // namespace

// The window holds a raw pointer to this object, so it must stay at one address until the
// destructor clears that pointer.
struct Tray::State {
  TrayMenu menu;
  HWND window = nullptr;
  HICON idle = nullptr;
  HICON watching = nullptr;
  bool isWatching = false;
  // Result of the latest NIM_ADD; without it no change or removal is sent to the shell.
  bool added = false;
  std::wstring tip;
  UINT taskbarCreated = 0;

  // The window and kIconId together identify the icon, so adding, changing and deleting all start
  // from here. `flags` tells the shell which of the other fields to read.
  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = kIconId;
    d.uFlags = flags;
    d.uCallbackMessage = kNotifyMessage;
    d.hIcon = isWatching ? watching : idle;
    // At most 127 of the 128 characters are copied into a zeroed array, so a longer tip is cut but
    // still terminated.
    wcsncpy(d.szTip, tip.c_str(), std::size(d.szTip) - 1);
    return d;
  }

  // Also called after a taskbar restart; data picks the picture by isWatching, so the new icon
  // shows the current state.
  bool add() {
    auto d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    added = Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
    return added;
  }

  // An entry without a callback does nothing; calling an empty std::function would throw.
  void run(Command c) {
    const std::function<void()>* fn = nullptr;
    switch (c) {
      case kShow:
        fn = &menu.show;
        break;
      case kFlush:
        fn = &menu.flushOutbox;
        break;
      case kUpdates:
        fn = &menu.checkForUpdates;
        break;
      case kQuit:
        fn = &menu.quit;
        break;
    }
    if (fn != nullptr && *fn) (*fn)();
  }

  void openMenu() {
    HMENU m = CreatePopupMenu();
    if (m == nullptr) return;
    AppendMenuW(m, MF_STRING, kShow, L"Show");
    AppendMenuW(m, MF_STRING, kFlush, L"Flush outbox");
    AppendMenuW(m, MF_STRING, kUpdates, L"Check for updates");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, kQuit, L"Quit");
    SetMenuDefaultItem(m, kShow, FALSE);
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window);
    // TPM_RETURNCMD makes the call return the chosen command instead of posting WM_COMMAND. It
    // pumps messages while the menu is open, so windowProc can be entered again meanwhile.
    UINT chosen = static_cast<UINT>(TrackPopupMenu(
        m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
    // Goes with SetForegroundWindow: without this empty message the next menu may close as soon as
    // it opens.
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(m);
    if (chosen != 0) run(static_cast<Command>(chosen));
  }

  static LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    // No State is set while CreateWindowExW runs, nor once the destructor has cleared it.
    if (self == nullptr) return DefWindowProcW(w, msg, wp, lp);
    if (msg == kNotifyMessage) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
          self->run(kShow);
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          self->openMenu();
          break;
      }
      return 0;
    }
    if (msg == kSetWatchingMessage) {
      bool watching = wp != 0;
      if (watching != self->isWatching) {
        // Stored even when no icon is present, so that a later add uses the right picture.
        self->isWatching = watching;
        auto d = self->data(NIF_ICON);
        if (self->added && !Shell_NotifyIconW(NIM_MODIFY, &d))
          core::log::warn("tray icon not changed", {{"watching", watching}});
      }
      return 0;
    }
    // A restarted taskbar has forgotten every icon.
    if (self->taskbarCreated != 0 && msg == self->taskbarCreated) {
      self->add();
      return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }
};

core::Result<std::unique_ptr<Tray>> Tray::create(TrayMenu menu, const TrayPicture& idle,
                                                 const TrayPicture& watching,
                                                 const std::string& tip) {
  auto s = std::make_unique<State>();
  s->menu = std::move(menu);
  s->tip = core::win::widen(tip);
  s->idle = makeIcon(idle);
  s->watching = makeIcon(watching);
  if (s->idle == nullptr || s->watching == nullptr) {
    DWORD e = GetLastError();
    if (s->idle != nullptr) DestroyIcon(s->idle);
    if (s->watching != nullptr) DestroyIcon(s->watching);
    return core::failf("tray: make the icons: {}", core::win::win32ErrorText(e));
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &State::windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  // The class is not unregistered with a tray, so a second tray in the process finds it already
  // there.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    // Saved first, since DestroyIcon may change the last error.
    DWORD e = GetLastError();
    DestroyIcon(s->idle);
    DestroyIcon(s->watching);
    return core::failf("tray: register the window class: {}", core::win::win32ErrorText(e));
  }
  // A top-level window that is never shown (not a message-only one: those do not receive the
  // broadcast that a taskbar has started).
  s->window = CreateWindowExW(0, kWindowClass, L"qorv companion tray", WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, instance, nullptr);
  // From here the Tray owns everything, and its destructor cleans up on each early return.
  std::unique_ptr<Tray> tray(new Tray(std::move(s)));
  State& st = *tray->state_;
  if (st.window == nullptr)
    return core::failf("tray: create its window: {}", core::win::win32ErrorText(GetLastError()));
  // Set before the icon is added, so that its first mouse event finds the State.
  SetWindowLongPtrW(st.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&st));
  st.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  if (!st.add()) return core::fail("tray: the system refused the icon (no taskbar?)");
  return tray;
}

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}

Tray::~Tray() {
  State& s = *state_;
  if (s.added) {
    auto d = s.data(0);
    Shell_NotifyIconW(NIM_DELETE, &d);
  }
  if (s.window != nullptr) {
    // DestroyWindow sends further messages to windowProc, which must not reach the State any more.
    SetWindowLongPtrW(s.window, GWLP_USERDATA, 0);
    DestroyWindow(s.window);
  }
  if (s.idle != nullptr) DestroyIcon(s.idle);
  if (s.watching != nullptr) DestroyIcon(s.watching);
}

void Tray::setWatching(bool watching) {
  PostMessageW(state_->window, kSetWatchingMessage, watching ? 1 : 0, 0);
}

}  // namespace platform::win32
