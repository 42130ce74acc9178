// The browser extension: its manifest and its archive, published by flag or through /_dev/.
#include <zip.h>

#include <algorithm>
#include <filesystem>

#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "devserver/replies.h"
#include "devserver/service.h"

namespace devserver {

namespace fs = std::filesystem;

namespace {

// A failed read looks like an empty file. For extension() this means an unreadable manifest ends
// in the same 500 as one without a version.
std::string readOr(const std::string& path) {
  auto r = core::readFile(path);
  return r ? *r : std::string();
}

}  // namespace

core::Result<std::string> zipFolder(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::error_code ec;
  // The error_code overloads report trouble through ec instead of throwing; the loop stops on it
  // and the check after the loop turns it into a failure.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto body = core::readFile(it->path().string());
    if (!body) return core::fail(body.error());
    // Names are relative to dir with forward slashes on any platform, so dir/js/a.js is stored as
    // js/a.js.
    files.emplace_back(fs::relative(it->path(), dir).generic_string(), std::move(*body));
  }
  if (ec) return core::failf("zip {}: {}", dir, ec.message());
  // Directory order is unspecified; sorting by name keeps the entry order the same between runs.
  std::sort(files.begin(), files.end());

  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!mem) return core::failf("zip: {}", zip_error_strerror(&zerr));
  // zip_close() drops the archive's own reference to the source, so this extra one keeps the
  // buffer alive to be read back afterwards.
  zip_source_keep(mem);
  zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_source_free(mem);
    return core::failf("zip: {}", zip_error_strerror(&zerr));
  }
  for (const auto& [name, body] : files) {
    // With the last argument 0 libzip neither copies nor frees the data, so files must stay
    // unchanged until zip_close() has written it.
    zip_source_t* s = zip_source_buffer(za, body.data(), body.size(), 0);
    if (!s || zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      // zip_file_add() takes over the source only on success, so a failed add leaves it to be
      // freed here.
      if (s) zip_source_free(s);
      // The text belongs to za, so it is copied before zip_discard() frees it.
      std::string why = zip_strerror(za);
      zip_discard(za);
      zip_source_free(mem);
      return core::failf("zip {}: {}", name, why);
    }
  }
  if (zip_close(za) < 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    zip_source_free(mem);
    return core::failf("zip: {}", why);
  }
  std::string out;
  if (zip_source_open(mem) == 0) {
    zip_source_seek(mem, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(mem);
    zip_source_seek(mem, 0, SEEK_SET);
    if (size > 0) {
      out.resize(static_cast<size_t>(size));
      zip_source_read(mem, out.data(), static_cast<zip_uint64_t>(size));
    }
    zip_source_close(mem);
  }
  zip_source_free(mem);
  if (out.empty()) return core::fail("zip: empty archive");
  return out;
}

Reply Service::extension(const std::string& name) {
  std::string version, archive;
  {
    // Only the copy is made under the lock; reading and zipping the folder below happen without
    // blocking other requests.
    std::lock_guard lk(mu_);
    version = extVersion_;
    archive = extArchive_;
  }
  // A published archive wins over the folder. Without one, the folder is read again on each
  // request, so edits show up at once.
  if (archive.empty()) {
    if (opts_.extensionDir.empty()) return errorReply(404, "nothing published");
    auto mf = core::parseJson(readOr(opts_.extensionDir + "/manifest.json"));
    version = mf ? core::jsonText(*mf, "version") : "";
    if (version.empty()) return errorReply(500, "extension folder has no manifest version");
    // chrome.json needs just the version, so the folder is packed only for the download.
    if (name == "chrome.zip") {
      auto zipped = zipFolder(opts_.extensionDir);
      if (!zipped) return errorReply(500, zipped.error().text());
      archive = std::move(*zipped);
    }
  }
  if (name == "chrome.json")
    return json(
        200, core::Json{{"version", version},
                        {"url", base_ + "/ext/chrome.zip?v=" + core::http::queryEscape(version)}});
  if (name == "chrome.zip") {
    Reply r;
    r.contentType = "application/zip";
    r.body = std::move(archive);
    return r;
  }
  return errorReply(404, "not found");
}

}  // namespace devserver
