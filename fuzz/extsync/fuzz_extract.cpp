// Any bytes as the extension archive: extract must fail cleanly or write only inside its folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "extsync/extsync.h"

namespace {

const std::string& root() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qorv-fuzz-extract-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) ::abort();
    std::filesystem::create_directories(std::string(made) + "/ext");
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dest = root() + "/ext/extension.tmp";
  (void)extsync::extract(std::string_view(reinterpret_cast<const char*>(data), size), dest);
  // Nothing may appear beside the destination.
  for (const auto& e : std::filesystem::directory_iterator(root() + "/ext"))
    if (e.path().filename() != "extension.tmp") ::abort();
  for (const auto& e : std::filesystem::directory_iterator(root()))
    if (e.path().filename() != "ext") ::abort();
  return 0;
}
