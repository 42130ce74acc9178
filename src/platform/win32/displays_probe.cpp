// Prints the displays, one a line: "<id> <x>,<y> <width>x<height> primary|other <name>".
#include <cstdio>

#include "core/files.h"
#include "platform/win32/displays.h"

int main() {
  core::binaryStandardStreams();
  for (const auto& d : platform::win32::listDisplays())
    std::printf("%s %d,%d %dx%d %s %s\n", d.id.c_str(), d.x, d.y, d.width, d.height,
                d.primary ? "primary" : "other", d.name.c_str());
  return 0;
}
