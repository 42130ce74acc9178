// ZIP archives built in memory with libzip, including the odd entries a hostile or
// broken archive may hold (climbing names, links, directories, huge or many entries).
#pragma once

#include <zip.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace extsync::testing {

// A symbolic link's file type and permissions as the archive's Unix attributes hold them,
// whatever system writes the archive.
constexpr zip_uint32_t kUnixSymlinkMode = 0120777;

struct ZipEntry {
  std::string name;
  std::string body;
  enum Kind { File, Dir, Link } kind = File;
};

// The archive's bytes; entries in the order given. Names are stored exactly as given.
inline std::string buildZip(const std::vector<ZipEntry>& entries) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  zip_source_keep(mem);
  zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &zerr);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&zerr);
  if (za == nullptr) return {};
  // libzip copies nothing until zip_close: keep the bodies alive until then.
  for (const auto& e : entries) {
    zip_int64_t idx = -1;
    if (e.kind == ZipEntry::Dir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* s = zip_source_buffer(za, e.body.data(), e.body.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
      if (idx < 0) zip_source_free(s);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    if (idx >= 0 && e.kind == ZipEntry::Link)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       zip_uint32_t{kUnixSymlinkMode} << 16);
  }
  EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
  std::string out;
  if (zip_source_open(mem) == 0) {
    zip_source_seek(mem, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(mem);
    zip_source_seek(mem, 0, SEEK_SET);
    out.resize(static_cast<size_t>(size));
    zip_source_read(mem, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(mem);
  }
  zip_source_free(mem);
  return out;
}

inline std::string manifestJson(const std::string& version) {
  return "{\"manifest_version\":3,\"name\":\"qorv\",\"version\":\"" + version + "\"}";
}

// A small extension of the given version: a manifest, a script and an icon in a subfolder.
inline std::vector<ZipEntry> extensionEntries(const std::string& version) {
  return {{"manifest.json", manifestJson(version)},
          {"background.js", "chrome.runtime.onInstalled.addListener(() => {});\n"},
          {"icons/", "", ZipEntry::Dir},
          {"icons/16.png", std::string("\x89PNG\r\n\x1a\n", 8) + version}};
}

}  // namespace extsync::testing
