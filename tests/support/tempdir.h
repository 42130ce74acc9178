// Temporary folders for tests, removed with everything in them when the object goes, and a
// temporary home (HOME and XDG_CONFIG_HOME) for tests that write configuration, autostart or
// install files.
#pragma once

#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace testsupport {

class TempDir {
 public:
  // A fresh folder below $TMPDIR (or /tmp) named "<prefix>-XXXXXX". A folder that cannot be
  // made is a test failure (ADD_FAILURE) and leaves path() empty.
  explicit TempDir(std::string_view prefix = "qorv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// HOME and XDG_CONFIG_HOME point into a fresh temporary folder for the life of the object:
// root()/home and root()/home/.config (made). On Windows APPDATA points at that .config too, so
// that the configuration folder is xdg()/qorv-companion on both systems, and LOCALAPPDATA at
// home()/AppData/Local (made), where the default replay folder and the install go there.
class TempHome {
 public:
  TempHome();
  const std::string& root() const { return dir_.path(); }
  const std::string& home() const { return home_; }
  const std::string& xdg() const { return xdg_; }

 private:
  TempDir dir_{"qorv-home"};
  std::string home_, xdg_;
  ScopedEnv homeEnv_, xdgEnv_;
#ifdef _WIN32
  ScopedEnv appDataEnv_, localAppDataEnv_;
#endif
};

// The names of what a folder holds apart from its sub-folders, sorted; empty when it can't be
// read.
std::vector<std::string> fileNames(const std::string& dir);

}  // namespace testsupport
