// The paint windows under test in a process of its own: prints "covered" once every display is
// covered, then answers each line from standard input: "<display id> green|magenta|black"
// paints ("painted #RRGGBB" with the colour read back from the screen's centre as soon as the
// painter returns, or "error: <text>"), "intrude" opens another topmost window, red, over the
// screen's centre, as a notification would ("intruded #RRGGBB"), "close" uncovers the displays
// ("closed").
#include <windows.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "core/files.h"
#include "platform/win32/painter.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The screen's colour at (x, y) as #RRGGBB, read at once.
std::string screenAt(int x, int y) {
  HDC dc = GetDC(nullptr);
  COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(nullptr, dc);
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
  return text;
}

LRESULT CALLBACK redProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_PAINT) return DefWindowProcW(hwnd, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dc, &ps.rcPaint, red);
  DeleteObject(red);
  EndPaint(hwnd, &ps);
  return 0;
}

// A topmost red square over (x, y) on a thread of its own, which keeps it painted; returns
// once it is on the screen.
void intrude(int x, int y) {
  std::promise<void> shown;
  auto ready = shown.get_future();
  std::thread([&shown, x, y] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = redProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"qorv-probe-intruder";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, wc.lpszClassName,
                             L"intruder", WS_POPUP, x - 100, y - 100, 200, 200, nullptr, nullptr,
                             wc.hInstance, nullptr);
    ShowWindow(w, SW_SHOWNOACTIVATE);
    UpdateWindow(w);
    shown.set_value();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }).detach();
  ready.wait();
}

}  // namespace

int main() {
  core::binaryStandardStreams();
  auto painter = platform::win32::openPainter();
  if (!painter) {
    say("error: " + painter.error().text());
    return 1;
  }
  say("covered");
  const std::map<std::string, calibration::Colour> colours{{"green", calibration::Green},
                                                           {"magenta", calibration::Magenta},
                                                           {"black", calibration::Black}};
  std::string id, colour;
  while (std::cin >> id) {
    if (id == "intrude") {
      intrude(640, 400);
      say("intruded " + screenAt(640, 400));
      continue;
    }
    if (id == "close") {
      (*painter)->Close();
      say("closed");
      continue;
    }
    std::cin >> colour;
    auto it = colours.find(colour);
    if (it == colours.end()) {
      say("error: no colour " + colour);
      continue;
    }
    auto st = (*painter)->Paint(id, it->second);
    // The centre of the test's 1280 × 800 screen.
    say(st ? "painted " + screenAt(640, 400) : "error: " + st.error().text());
  }
  return 0;
}
