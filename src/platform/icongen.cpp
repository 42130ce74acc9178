// Writes the launcher icon for packaging: qorv-icongen <size> <out.png>.
#include <cstdio>
#include <cstdlib>

#include "core/files.h"
#include "platform/icons.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qorv-icongen SIZE OUT.png\n");
    return 2;
  }
  // Text that is not a number becomes 0 here and so fails the range check below, while "64px" is
  // read as 64. Bad arguments exit with 2, a failed drawing or write with 1.
  int size = std::atoi(argv[1]);
  if (size < 16 || size > 1024) {
    std::fprintf(stderr, "qorv-icongen: size must be between 16 and 1024\n");
    return 2;
  }
  auto png = platform::iconPng(platform::IconState::Watching, size);
  if (!png) {
    std::fprintf(stderr, "qorv-icongen: %s\n", png.error().text().c_str());
    return 1;
  }
  if (auto s = core::writeFileAtomic(argv[2], *png, 0644); !s) {
    std::fprintf(stderr, "qorv-icongen: %s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}
