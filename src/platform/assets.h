// The web UI built into the executable, served by both shells.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"

namespace platform {

struct EmbeddedFile {
  std::string_view path;  // relative to the UI's root: "index.html", "js/main.js"
  std::string_view bytes;
};

// Every file of the UI (generated at build time from src/frontend).
std::span<const EmbeddedFile> embeddedFiles();

struct Asset {
  std::string_view bytes;
  std::string_view mime;  // Content-Type, with a charset for text
};

// The file for a request path ("/", "/index.html", "css/app.css"); "/" and "" give index.html.
// Only exact names of built-in files are found, so no path reaches outside the UI.
std::optional<Asset> findAsset(std::string_view path);

// Fails when the UI has no index.html: the build did not embed it.
core::Status checkAssets();

std::string_view mimeType(std::string_view path);

}  // namespace platform
