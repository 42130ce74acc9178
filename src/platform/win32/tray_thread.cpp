/*
 * Runs a Tray on a thread with its own message loop. start blocks on a promise until Tray::create
 * has succeeded or failed on that thread. The destructor posts WM_QUIT, which ends the loop; the
 * thread then destroys its Tray before the join returns.
 */
#include "platform/win32/tray_thread.h"

#include <windows.h>

#include <future>
#include <utility>

namespace platform::win32 {

core::Result<std::unique_ptr<TrayThread>> TrayThread::start(TrayMenu menu, TrayPicture idle,
                                                            TrayPicture watching, std::string tip) {
  std::unique_ptr<TrayThread> self(new TrayThread());
  std::promise<core::Result<Tray*>> made;
  auto ready = made.get_future();
  self->thread_ =
      std::thread([&made, me = self.get(), menu = std::move(menu), idle = std::move(idle),
                   watching = std::move(watching), tip = std::move(tip)]() mutable {
        // The thread's message queue exists before start() returns, so that the destructor's
        // WM_QUIT cannot be lost.
        MSG msg;
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        // Written before the promise is fulfilled, so start's wait makes it visible to the
        // destructor without a lock.
        me->threadId_ = GetCurrentThreadId();
        auto tray = Tray::create(std::move(menu), idle, watching, tip);
        if (!tray) {
          made.set_value(core::fail(tray.error()));
          return;
        }
        made.set_value(tray->get());
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
          TranslateMessage(&msg);
          DispatchMessageW(&msg);
        }
        tray->reset();
      });
  auto got = ready.get();
  if (!got) {
    self->thread_.join();
    return core::fail(got.error());
  }
  self->tray_ = *got;
  return self;
}

TrayThread::~TrayThread() {
  // After a failed start the thread has already been joined, and there is nothing to stop.
  if (!thread_.joinable()) return;
  PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
  thread_.join();
}

void TrayThread::setWatching(bool watching) {
  if (tray_ != nullptr) tray_->setWatching(watching);
}

}  // namespace platform::win32
