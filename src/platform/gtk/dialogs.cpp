// The desktop shell's file dialogs: native choosers opened on the main loop, answered to the
// calling worker thread.
#include "platform/gtk/shell_impl.h"

namespace platform::gtk {

core::Result<std::string> DesktopShell::Impl::pick(GtkFileChooserAction action, std::string title,
                                                   std::vector<companion::FileFilter> filters,
                                                   std::string startAt) {
  if (onMainThread()) return core::fail("file dialog: not from the ui thread");
  if (closing) return core::fail("the companion is quitting");
  auto pending = std::make_shared<PendingPick>();
  auto fut = pending->promise.get_future();
  {
    std::lock_guard lk(pickMu);
    picks.insert(pending);
  }
  later([pending, action, title, filters, startAt](Impl&) {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open";
    // The main window belongs to the window process, so the dialog stands on its own.
    GtkFileChooserNative* dlg =
        gtk_file_chooser_native_new(title.c_str(), nullptr, action, accept, "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    for (const auto& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& pat : f.patterns) gtk_file_filter_add_pattern(ff, pat.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), ff);
    }
    // Opens where the field points: the folder itself, or the folder of the file (the parent
    // of a folder that does not exist yet).
    if (!startAt.empty()) {
      std::string at = startAt;
      if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        while (!at.empty() && !g_file_test(at.c_str(), G_FILE_TEST_IS_DIR)) {
          auto slash = at.rfind('/');
          at = slash == std::string::npos || slash == 0 ? std::string() : at.substr(0, slash);
        }
        if (!at.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), at.c_str());
      } else if (g_file_test(at.c_str(), G_FILE_TEST_IS_REGULAR)) {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dlg), at.c_str());
      } else if (auto slash = at.rfind('/'); slash != std::string::npos && slash > 0) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), at.substr(0, slash).c_str());
      }
    }
    auto* keep = new std::shared_ptr<PendingPick>(pending);
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
          auto& p = *static_cast<std::shared_ptr<PendingPick>*>(data);
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = f;
              g_free(f);
            }
          }
          p->settle(path);
          g_object_unref(d);
        }),
        keep,
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingPick>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  });
  auto result = fut.get();
  std::lock_guard lk(pickMu);
  picks.erase(pending);
  return result;
}

core::Result<std::string> DesktopShell::pickDirectory(std::string_view title,
                                                      std::string_view startAt) {
  return impl_->pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::string(title), {},
                     std::string(startAt));
}

core::Result<std::string> DesktopShell::pickFile(std::string_view title,
                                                 const std::vector<companion::FileFilter>& filters,
                                                 std::string_view startAt) {
  return impl_->pick(GTK_FILE_CHOOSER_ACTION_OPEN, std::string(title), filters,
                     std::string(startAt));
}

}  // namespace platform::gtk
