// Unpacking the extension archive from memory with libzip.
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/strings.h"
#include "extsync/extsync.h"

namespace extsync {

namespace fs = std::filesystem;

namespace {

// zip_discard frees the archive without writing anything back, which fits a handle opened
// read-only.
struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry {
  zip_uint64_t index = 0;
  std::string stored;  // the name as the archive holds it
  std::string name;    // cleaned
  zip_uint64_t declared = 0;
  bool known = false;  // declared size known
};

enum class Kind { File, Directory, Link };

constexpr zip_uint32_t kUnixTypeMask = 0170000, kUnixDirectory = 0040000, kUnixLink = 0120000;

Kind kindOf(zip_t* za, zip_uint64_t i, const std::string& stored) {
  if (!stored.empty() && stored.back() == '/') return Kind::Directory;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0) {
    if (opsys == ZIP_OPSYS_UNIX) {
      // The upper half holds the Unix file mode; its type bits say folder or link.
      const zip_uint32_t type = (attr >> 16) & kUnixTypeMask;
      if (type == kUnixDirectory) return Kind::Directory;
      if (type == kUnixLink) return Kind::Link;
    } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS ||
               opsys == ZIP_OPSYS_VFAT) {
      if (attr & 0x10) return Kind::Directory;  // the MS-DOS directory attribute
    }
  }
  return Kind::File;
}

core::Result<Archive> openArchive(std::string_view bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (src == nullptr) {
    std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return core::fail("zip: " + core::lowerFirst(why));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (za == nullptr) {
    std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    zip_source_free(src);
    return core::fail("zip: " + core::lowerFirst(why));
  }
  zip_error_fini(&zerr);
  return Archive(za);
}

// The entry's content, refused beyond kMaxZipBytes.
core::Result<std::string> readEntry(zip_t* za, const Entry& e) {
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, e.index, 0));
  if (!f)
    return core::failf("zip: open {}: {}", core::quote(e.stored),
                       core::lowerFirst(zip_strerror(za)));
  std::string out;
  if (e.known) out.reserve(static_cast<size_t>(e.declared));
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0)
      return core::failf("zip: read {}: {}", core::quote(e.stored),
                         core::lowerFirst(zip_file_strerror(f.get())));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxZipBytes)
      return core::failf("archive entry {} is larger than {} bytes", core::quote(e.stored),
                         kMaxZipBytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

core::Status writeEntry(const std::string& path, const std::string& body) {
  // A file is written, never through a link; the extension's files are 0644.
  return core::writeFileNoFollow(path, body, 0644);
}

}  // namespace

// Resolves . and .. by text alone, without looking at the disk: a/./b/../c/ becomes a/c and
// a/../../x becomes ../x. Any .. that is left in a relative name therefore stands at its front,
// which is where extract() looks for it.
std::string cleanEntryName(std::string_view name) {
  std::string s = fs::path(std::string(name)).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  return s;
}

core::Status extract(std::string_view archive, const std::string& destination) {
  auto za = openArchive(archive);
  if (!za) return core::fail(za.error());
  zip_int64_t count = zip_get_num_entries(za->get(), 0);
  if (count < 0) return core::fail("zip: cannot count the entries");
  if (static_cast<size_t>(count) > kMaxEntries)
    return core::failf("archive has {} entries, more than {}", count, kMaxEntries);

  // Names, kinds and declared sizes are checked before anything on disk is touched.
  std::vector<Entry> files;
  zip_uint64_t declaredTotal = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za->get(), i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return core::failf("zip: entry {}: {}", i, core::lowerFirst(zip_strerror(za->get())));
    Entry e;
    e.index = i;
    e.stored = st.name;
    e.name = cleanEntryName(e.stored);
    if (e.name == ".") continue;
    Kind kind = kindOf(za->get(), i, e.stored);
    if (kind == Kind::Directory || kind == Kind::Link) continue;
    if (e.name.starts_with("..") || e.name.starts_with("/"))
      return core::failf("archive entry escapes: {}", core::quote(e.stored));
    if (st.valid & ZIP_STAT_SIZE) {
      e.known = true;
      e.declared = st.size;
      if (st.size > kMaxZipBytes)
        return core::failf("archive entry {} is larger than {} bytes", core::quote(e.stored),
                           kMaxZipBytes);
      declaredTotal += st.size;
    }
    files.push_back(std::move(e));
  }
  if (declaredTotal > kMaxUnpackedBytes)
    return core::failf("archive unpacks to more than {} bytes", kMaxUnpackedBytes);

  std::error_code ec;
  fs::remove_all(destination, ec);
  if (ec) return core::failf("remove {}: {}", destination, ec.message());
  if (auto s = core::makeDirs(destination, 0755); !s) return s;

  // The declared sizes may lie; what is really unpacked counts.
  size_t total = 0;
  for (const auto& e : files) {
    std::string path = destination + "/" + e.name;
    if (auto s = core::makeDirs(fs::path(path).parent_path().string(), 0755); !s) return s;
    auto body = readEntry(za->get(), e);
    if (!body) return core::fail(body.error());
    total += body->size();
    if (total > kMaxUnpackedBytes)
      return core::failf("archive unpacks to more than {} bytes", kMaxUnpackedBytes);
    if (auto s = writeEntry(path, *body); !s) return s;
  }
  return {};
}

}  // namespace extsync
