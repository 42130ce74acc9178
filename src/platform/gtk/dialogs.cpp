// The desktop shell's file dialogs. They open in the window process, attached to the window the
// user clicked in (a dialog of another process could open behind it); here a calling worker
// thread waits for the answer.
#include "platform/gtk/shell_impl.h"
#include "platform/window_protocol.h"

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
  windowproto::Pick ask{id, folder, std::move(title), {}, std::move(startAt)};
  for (const auto& f : filters) ask.filters.push_back({f.name, f.patterns});
  later([pending, ask = std::move(ask)](Impl& self) {
    if (!self.window || !self.window->send(windowproto::encode(ask)))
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

void DesktopShell::Impl::onPicked(const windowproto::Picked& answer) {
  std::lock_guard lk(pickMu);
  if (auto it = picks.find(answer.id); it != picks.end()) it->second->settle(answer.path);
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
