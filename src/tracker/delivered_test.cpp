#include "tracker/delivered.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/tempdir.h"

namespace tracker {
namespace {

const FileMark kMark{1000, 1700000000000000000};

TEST(DeliveredLog, RemembersAcrossInstancesForTheSameFolderAndOutbox) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "conf/delivered.json";  // the folder is made on the first save
  {
    DeliveredLog log(path, "/demos", "/out/a");
    EXPECT_EQ(log.size(), 0u);
    log.record("a.replay", {kMark, "a", "pushed"});
    log.record("b.replay", {kMark, "b", "spooled"});
    log.record("c.replay", {kMark, "", "failed"});
    log.save();
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  DeliveredLog again(path, "/demos", "/out/a");
  EXPECT_EQ(again.size(), 3u);
  ASSERT_TRUE(again.find("a.replay", kMark));
  EXPECT_EQ(again.find("a.replay", kMark)->state, "pushed");
  // Another size or time is another file.
  EXPECT_FALSE(again.find("a.replay", {kMark.size + 1, kMark.mtimeNs}));
  EXPECT_FALSE(again.find("a.replay", {kMark.size, kMark.mtimeNs + 1}));
  // A flush that delivers the spooled document settles it, by the outbox file's name.
  again.settle("b", "pushed");
  EXPECT_EQ(again.find("b.replay", kMark)->state, "pushed");
  // Files that are gone are forgotten.
  again.keepOnly([](const std::string& f) { return f != "c.replay"; });
  again.save();
  DeliveredLog third(path, "/demos", "/out/a");
  EXPECT_EQ(third.size(), 2u);
  EXPECT_EQ(third.find("b.replay", kMark)->state, "pushed");
  EXPECT_FALSE(third.find("c.replay", kMark));

  // Another server or credential (another outbox) or another folder starts afresh.
  EXPECT_EQ(DeliveredLog(path, "/demos", "/out/b").size(), 0u);
  EXPECT_EQ(DeliveredLog(path, "/other", "/out/a").size(), 0u);
}

TEST(DeliveredLog, ABrokenFileMeansSendAgain) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "delivered.json";
  struct Case {
    const char* name;
    std::string content;
    size_t kept;
  } cases[] = {
      {"not json", "{\"dir\":\"/d\",\"outbox\":\"/o\",\"replays\":[", 0},
      {"not an object", "[1,2]", 0},
      {"replays not a list", R"({"dir":"/d","outbox":"/o","replays":{}})", 0},
      {"bad entries skipped",
       R"({"dir":"/d","outbox":"/o","replays":[7,{"file":"","size":1,"state":"pushed"},
          {"file":"x.replay","size":1,"state":"sent"},{"file":"y.replay","size":-1,"state":"pushed"},
          {"file":"z.replay","size":5,"mtime_ns":6,"replay_id":"z","state":"rejected"}]})",
       1},
      {"empty file", "", 0},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.content;
    DeliveredLog log(path, "/d", "/o");
    EXPECT_EQ(log.size(), c.kept) << c.name;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(DeliveredLog(path, "/d", "/o").size(), 0u);
  // A path that cannot be a file: nothing is remembered, nothing fails.
  std::filesystem::create_directories(path);
  DeliveredLog dir(path, "/d", "/o");
  dir.record("a.replay", {kMark, "a", "pushed"});
  dir.save();
  EXPECT_EQ(dir.size(), 1u);
}

}  // namespace
}  // namespace tracker
