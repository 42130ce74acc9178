// The paint windows under test in a process of its own: prints "covered" once every display is
// covered, then answers each line from standard input: "<display id> green|magenta|black"
// paints ("painted #RRGGBB" with the colour read back from the screen's centre as soon as the
// painter returns, or "error: <text>"), "close" uncovers the displays ("closed").
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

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
