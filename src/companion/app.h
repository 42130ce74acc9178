// What the coordinator and the services ask of the application shell. The desktop shell
// (GTK/WebKitGTK) and the browser shell implement it; tests use a recording implementation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace companion {

struct FileFilter {
  std::string name;                   // "Oodle DLL (oo2core_*_win64.dll)"
  std::vector<std::string> patterns;  // "*.dll"
};

// One display of the computer.
struct Display {
  std::string id;  // stable per machine (connector/model based)
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // bounds in screen coordinates
  bool primary = false;
};

class App {
 public:
  virtual ~App() = default;

  // One named event with exactly one payload value to the UI. Never called under a lock.
  virtual void emit(std::string_view event, const core::Json& payload) = 0;

  // The main window ("main").
  virtual void showMain() = 0;  // show and focus
  virtual void hideMain() = 0;

  // The tray icon: watching (teal) or idle (dim).
  virtual void setTrayWatching(bool watching) = 0;

  // File dialogs; an empty path when cancelled.
  virtual core::Result<std::string> pickDirectory(std::string_view title) = 0;
  virtual core::Result<std::string> pickFile(std::string_view title,
                                             const std::vector<FileFilter>& filters) = 0;

  // Opens an http/https address in the default browser; other schemes are refused.
  virtual core::Status openURL(std::string_view url) = 0;

  virtual std::vector<Display> displays() = 0;

  // Ends the main loop.
  virtual void quit() = 0;
};

}  // namespace companion
