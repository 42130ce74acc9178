// The tray under test in a process of its own: prints "ready" once the icon is there (showing
// the watching picture), then one line per menu command or click ("show", "flush outbox",
// "check for updates"); "show" also turns the picture to idle, and "quit" ends it.
#include <windows.h>

#include <cstdio>

#include "core/files.h"
#include "platform/win32/tray.h"

namespace {

platform::win32::TrayPicture solid(uint8_t r, uint8_t g, uint8_t b) {
  platform::win32::TrayPicture p{.size = 32, .rgba = {}};
  for (int i = 0; i < 32 * 32; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, 0xff});
  return p;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main() {
  core::binaryStandardStreams();
  platform::win32::Tray* self = nullptr;
  platform::win32::TrayMenu menu;
  menu.show = [&self] {
    say("show");
    self->setWatching(false);
  };
  menu.flushOutbox = [] { say("flush outbox"); };
  menu.checkForUpdates = [] { say("check for updates"); };
  menu.quit = [] {
    say("quit");
    PostQuitMessage(0);
  };
  auto tray = platform::win32::Tray::create(std::move(menu), solid(0x6e, 0x4f, 0x33),
                                            solid(0x1f, 0xc8, 0xb4), "qorv companion");
  if (!tray) {
    std::printf("error: %s\n", tray.error().text().c_str());
    return 1;
  }
  self = tray->get();
  // The watching picture, as the tracker's start sets it.
  self->setWatching(true);
  say("ready");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  tray->reset();
  say("ended");
  return 0;
}
