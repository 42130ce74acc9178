/*
 * Creates scratch folders whose lifetime follows an object, and builds a throwaway home on top of
 * one. The constructor settles path_ once; joined names, the home's folders and the clean-up all
 * derive from it. Listing a folder is independent of both.
 */
#include "support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "core/files.h"

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
#ifdef _WIN32
  // A fresh name below the user's temporary folder; create_directory is false when it exists.
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  std::random_device rd;
  // Any failed create, not just a taken name, moves on to another number; ec keeps the last
  // attempt's error for the message.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / core::pathOf(std::string(prefix) + "-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate, ec)) {
      std::u8string generic = candidate.generic_u8string();
      // u8string yields char8_t, so the UTF-8 bytes are copied unchanged into a plain string, with
      // forward slashes that match operator/.
      path_.assign(reinterpret_cast<const char*>(generic.data()), generic.size());
      return;
    }
  }
  ADD_FAILURE() << "create a temporary folder in " << core::utf8Of(base) << ": " << ec.message();
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                     std::string(prefix) + "-XXXXXX";
  // mkdtemp overwrites the six X's inside tmpl itself, so tmpl holds the real name only after
  // success.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << core::errnoText(errno);
    return;
  }
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(core::pathOf(path_), ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

// Members initialise in declaration order: dir_ must exist before home_, and home_ before xdg_.
TempHome::TempHome()
    : home_(dir_ / "home"),
      xdg_(home_ + "/.config"),
      homeEnv_("HOME", home_),
      xdgEnv_("XDG_CONFIG_HOME", xdg_)
#ifdef _WIN32
      ,
      appDataEnv_("APPDATA", xdg_),
      localAppDataEnv_("LOCALAPPDATA", home_ + "/AppData/Local")
#endif
{
  if (auto st = core::makeDirs(xdg_, 0700); !st) ADD_FAILURE() << st.error().text();
#ifdef _WIN32
  if (auto st = core::makeDirs(home_ + "/AppData/Local", 0700); !st)
    ADD_FAILURE() << st.error().text();
#endif
}

std::vector<std::string> fileNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (!e.is_directory()) out.push_back(e.path().filename().string());
  // Directory iteration order is unspecified; sorting makes results comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testsupport
