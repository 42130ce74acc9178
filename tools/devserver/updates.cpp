// The release manifest and the artifacts beside it.
#include <filesystem>

#include "core/files.h"
#include "devserver/replies.h"
#include "devserver/service.h"

namespace devserver {

namespace fs = std::filesystem;

namespace {

// Accepts one bare name: "app.zip" passes, while "", "..", ".hidden" and "sub/app.zip" do not.
bool plainFileName(std::string_view n) {
  return !n.empty() && n[0] != '.' && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos;
}

}  // namespace

// The override wins over the manifest file. The file is read afresh for each request, outside the
// lock, so a changed manifest shows without a restart.
Reply Service::latest(const std::string& name) {
  std::string manifest;
  {
    std::lock_guard lk(mu_);
    manifest = manifestOverride_;
  }
  if (name == "latest.json") {
    if (manifest.empty() && !opts_.manifestPath.empty()) {
      auto body = core::readFile(opts_.manifestPath);
      // A configured manifest that cannot be read is a 500; having none at all is the 404 below.
      if (!body) return errorReply(500, body.error().text());
      manifest = *body;
    }
    if (manifest.empty()) return errorReply(404, "no release published");
    Reply r;
    r.body = manifest;
    return r;
  }
  // Artifacts named relative to the manifest live beside its file.
  if (opts_.manifestPath.empty() || !plainFileName(name)) return errorReply(404, "not found");
  std::string dir = fs::path(opts_.manifestPath).parent_path().string();
  // A manifest path without a folder has an empty parent; without the "." the name would be looked
  // up in the file system's root.
  auto body = core::readFile((dir.empty() ? "." : dir) + "/" + name);
  if (!body) return errorReply(404, "not found");
  Reply r;
  r.contentType = "application/octet-stream";
  r.body = std::move(*body);
  return r;
}

}  // namespace devserver
