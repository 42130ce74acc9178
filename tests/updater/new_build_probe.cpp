// A stand-in for the new build in the Windows restart test. It starts as the companion does: it
// waits until the program it follows has ended, then makes its updater for its own executable,
// which removes what the update left beside it. Then it writes to $QORV_PROBE_MARKER its
// arguments, one per line, and after them the names in its folder, each after "file ".
#include <filesystem>
#include <string>

#include "core/environment.h"
#include "core/files.h"
#include "core/process.h"
#include "updater/updater.h"

int main() {
  core::awaitStarterExit();
  auto marker = core::getEnv("QORV_PROBE_MARKER");
  if (!marker) return 2;
  std::string out;
  auto u = updater::Updater::create(updater::Options{});
  if (!u) {
    (void)core::writeFileAtomic(*marker, "failed: " + u.error().text() + "\n", 0644);
    return 3;
  }
  auto args = core::processArguments();
  for (const auto& a : args.value_or(std::vector<std::string>{"<no arguments>"})) out += a + "\n";
  std::error_code ec;
  auto dir = core::pathOf((*u)->executablePath()).parent_path();
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out += "file " + core::utf8Of(e.path().filename()) + "\n";
  return core::writeFileAtomic(*marker, out, 0644) ? 0 : 3;
}
