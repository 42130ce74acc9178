// A stand-in for the companion in the re-exec test: it runs one install from the UI's path with
// the updater's defaults (its own executable, its own arguments, execv) and reports a failure,
// on standard error and, when $QORV_PROBE_MARKER names a file, as "failed: <error>" in it.
// Usage: updater_reexec_probe MANIFEST_URL PUBLIC_KEY_FILE [args...]
#include <cstdio>

#include "core/context.h"
#include "core/environment.h"
#include "core/files.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MANIFEST_URL PUBLIC_KEY_FILE [args...]\n", argv[0]);
    return 2;
  }
  auto pem = core::readFile(argv[2]);
  if (!pem) {
    std::fprintf(stderr, "%s\n", pem.error().text().c_str());
    return 2;
  }
  updater::Options opts;
  opts.currentVersion = "1.0.0";
  opts.manifestUrl = argv[1];
  opts.publicKeyPem = *pem;
  auto u = updater::Updater::create(std::move(opts));
  if (!u) {
    std::fprintf(stderr, "%s\n", u.error().text().c_str());
    return 2;
  }
  auto s = (*u)->installLatest(core::Context::background());
  // Only a failure comes back: success replaced this process.
  std::string failure = s ? "install returned without restarting" : s.error().text();
  std::fprintf(stderr, "%s\n", failure.c_str());
  if (auto marker = core::getEnv("QORV_PROBE_MARKER"))
    (void)core::writeFileAtomic(*marker, "failed: " + failure + "\n", 0644);
  return 3;
}
