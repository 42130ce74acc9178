// Test support: an X server with two 1920 × 1080 monitors side by side (Xorg's dummy driver, from
// the shared desktop tools), for paint windows and a screen-capture "camera" in OBS.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "support/keeper.h"

namespace testsupport {

class XorgDummy {
 public:
  // Starts the server in dir with the installed Xorg and its dummy driver (scripts/deps.sh
  // installs them; nothing is fetched here). GDK sees both monitors once this returns.
  static core::Result<std::unique_ptr<XorgDummy>> start(const std::string& dir);
  // Ends exactly the server it started; so does this process's death, in any way.
  ~XorgDummy();

  const std::string& display() const { return display_; }  // ":N"
  // Unplugs (off) or plugs back (on, at its place right of DUMMY0) the second monitor.
  core::Status setSecondMonitor(bool on);
  // Top-level windows with this title that are on screen (-1 when the server cannot be reached).
  int viewableWindowsTitled(const std::string& title) const;

 private:
  XorgDummy() = default;
  std::string dir_;
  std::string display_;
  std::optional<testsupport::Keeper> keeper_;
};

}  // namespace testsupport
