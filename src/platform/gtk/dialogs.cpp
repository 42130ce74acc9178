// The desktop shell's file dialogs. They open in the window process, attached to the window the
// user clicked in (a dialog of another process could open behind it); here a calling worker
// thread waits for the answer.
#include "platform/gtk/shell_impl.h"

namespace platform::gtk {

core::Result<std::string> DesktopShell::Impl::pick(bool folder, std::string title,
                                                   std::vector<companion::FileFilter> filters,
                                                   std::string startAt) {
  if (onMainThread()) return core::fail("file dialog: not from the ui thread");
  auto pending = std::make_shared<PendingPick>();
  auto fut = pending->promise.get_future();
  uint64_t id = 0;
  {
    // Checked under the lock: closing is set before the open dialogs are answered.
    std::lock_guard lk(pickMu);
    if (closing) return core::fail("the companion is quitting");
    id = ++lastPick;
    picks.emplace(id, pending);
  }
  core::Json list = core::Json::array();
  for (const auto& f : filters) list.push_back({{"name", f.name}, {"patterns", f.patterns}});
  core::Json ask{{"pick", id},
                 {"folder", folder},
                 {"title", std::move(title)},
                 {"filters", list},
                 {"startAt", startAt}};
  later([pending, ask = std::move(ask)](Impl& self) {
    if (!self.window || !self.window->send(ask))
      pending->settle(core::fail("file dialog: the window is not open"));
  });
  auto result = fut.get();
  std::lock_guard lk(pickMu);
  picks.erase(id);
  return result;
}

void DesktopShell::Impl::settlePicks(const std::string& why) {
  std::lock_guard lk(pickMu);
  for (const auto& [id, p] : picks) p->settle(core::fail(why));
}

void DesktopShell::Impl::onPicked(const core::Json& m) {
  uint64_t id = m["picked"].is_number_unsigned() ? m["picked"].get<uint64_t>() : 0;
  std::lock_guard lk(pickMu);
  if (auto it = picks.find(id); it != picks.end()) it->second->settle(core::jsonText(m, "path"));
}

core::Result<std::string> DesktopShell::pickDirectory(std::string_view title,
                                                      std::string_view startAt) {
  return impl_->pick(true, std::string(title), {}, std::string(startAt));
}

core::Result<std::string> DesktopShell::pickFile(std::string_view title,
                                                 const std::vector<companion::FileFilter>& filters,
                                                 std::string_view startAt) {
  return impl_->pick(false, std::string(title), filters, std::string(startAt));
}

}  // namespace platform::gtk
