/*
 * Looks up request paths by exact name among the embedded files and derives each content type from
 * the name's ending.
 */
#include "platform/assets.h"

namespace platform {

std::string_view mimeType(std::string_view path) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& k : kKinds) {
    // Case matters: "logo.PNG" falls through to the generic type. ".js" cannot catch "data.json",
    // since the whole ending must match.
    if (path.ends_with(k.ext)) return k.mime;
  }
  return "application/octet-stream";
}

std::optional<Asset> findAsset(std::string_view path) {
  // Drops a single slash: "/js/main.js" becomes "js/main.js", while "/" becomes empty and so the
  // index page.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& f : embeddedFiles()) {
    if (f.path == path) return Asset{f.bytes, mimeType(f.path)};
  }
  return std::nullopt;
}

core::Status checkAssets() {
  if (!findAsset("index.html")) return core::fail("web ui: index.html is not built in");
  return {};
}

}  // namespace platform
