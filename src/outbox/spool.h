// The outbox spool: files that wait in one folder until they are delivered. Files are written
// under a temporary name and renamed into place, so that a reader only ever sees whole files;
// a flush hands the queued files over in name order, one flush per folder at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"

namespace outbox {

// The queued files of a folder: entries that are not folders and whose names end in ".json"
// (exact case), in ascending byte order; empty when the folder is empty or can't be read.
std::vector<std::string> queued(const std::string& folder);

// A queued file as a flush read it, with the identity of the file that was read.
struct Item {
  std::string name;
  std::string body;
  core::FileID id;
};

class Spool {
 public:
  // An empty folder means no outbox: put fails and flush finds nothing.
  explicit Spool(std::string folder);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  bool configured() const { return !folder_.empty(); }
  const std::string& folder() const { return folder_; }

  // Writes <folder>/<name> (mode 0644) under name + ".tmp" and renames it into place, creating
  // the folder (0755) when needed; a file of the same name is replaced. "no outbox configured"
  // without a folder.
  core::Status put(const std::string& name, std::string_view body);

  // Gets each queued file in order (or the error that reading it gave); false ends the flush.
  using Visit = std::function<bool(const core::Result<Item>& item)>;
  // One flush: deletes ".tmp" leftovers of interrupted writes that are more than 10 minutes
  // old, then reads the queued files one by one (without blocking on anything that is not a
  // regular file; maxBytes 0: no limit) and hands each to visit, until visit says stop or ctx
  // ends. One flush per folder at a time in this process: a second one waits, then finds only
  // what is left.
  void flush(const core::Context& ctx, size_t maxBytes, const Visit& visit);

  // Within a flush: deletes a delivered file, or moves a file into the "rejected" sub-folder
  // (created 0755), each only while its name still holds the file that was read, so that a
  // file spooled again under the same name meanwhile stays queued. Failures are ignored: the
  // file stays queued.
  void take(const Item& item);
  void quarantine(const Item& item);

  struct Locks;  // per folder, shared by every Spool of this process

 private:
  void sweep();

  std::string folder_;
  std::shared_ptr<Locks> locks_;
};

}  // namespace outbox
