/*
 * Checks the writer, its temporary names and the leftover sweep on real temporary folders. The
 * write tests list the folder afterwards, since a forgotten temporary file would show there and
 * nowhere else. The naming and sweep tests depend on the exact name pattern, which they spell out
 * by hand instead of building it with the code under test.
 */
#include "core/platform/posix/write_atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "testing/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Sorted, because directory iteration has no fixed order and the callers compare whole lists.
std::vector<std::string> write_atomic_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

crypto::ByteView text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WriteAtomic, ReplacesWholeWithAnOwnerOnlyFile) {
  qv::testing::TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "a.json", text_bytes("first")).has_value());
  ASSERT_TRUE(write_atomic(dir / "a.json", text_bytes("second")).has_value());
  std::ifstream in(dir / "a.json");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "second");
  EXPECT_EQ(write_atomic_names(dir.path()), std::vector<std::string>{"a.json"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  qv::testing::TempDir dir;
  // The folder is missing, so the first unlink of the temporary name gets ENOENT, which is let
  // pass; the exclusive create is the step that reports it.
  auto missing = write_atomic(dir / "absent" / "a.json", text_bytes("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, WriteStep::Create);
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  fs::create_directories(dir / "a.json" / "inside");  // the rename cannot replace a non-empty folder
  auto rename = write_atomic(dir / "a.json", text_bytes("x"));
  ASSERT_FALSE(rename.has_value());
  EXPECT_EQ(rename.error().step, WriteStep::Rename);
  EXPECT_EQ(write_atomic_names(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(WriteAtomic, TemporaryNamesNeverRepeatWithinTheProcess) {
  const std::string prefix = ".a.json.tmp." + std::to_string(::getpid()) + ".";
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> seen;
  std::size_t total = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string name = atomic_temp_name("a.json");
        // Taken only after the name is drawn: locking earlier would serialise the threads and hide
        // a race in the number.
        std::lock_guard lock(mu);
        seen.insert(std::move(name));
        ++total;
      }
    });
  }
  for (auto& t : threads) t.join();
  // A set drops duplicates, so 8,000 entries for 8,000 draws means no name came twice.
  EXPECT_EQ(seen.size(), total);
  for (const auto& n : seen) {
    ASSERT_TRUE(n.starts_with(prefix)) << n;
    EXPECT_LT(std::stoll(n.substr(prefix.size())), 1'000'000'000);
  }
  EXPECT_TRUE(atomic_temp_name("\xff\xfe").starts_with(".store.tmp."));
  EXPECT_TRUE(atomic_temp_name("").starts_with(".store.tmp."));
}

// The refused names each break one part of the pattern: the leading dot, the final digits, a
// numeric id, the infix, a target name before it, and an id above zero.
TEST(WriteAtomic, TemporaryOwnerIsReadOnlyFromItsOwnPattern) {
  struct Case {
    std::string_view name;
    std::optional<pid_t> pid;
  };
  for (const auto& c : std::vector<Case>{{".keystore.bin.tmp.123.456", 123},
                                         {".a.tmp.7.0", 7},
                                         {"keystore.bin.tmp.123.456", std::nullopt},
                                         {".keystore.bin.tmp.123.", std::nullopt},
                                         {".keystore.bin.tmp.x.1", std::nullopt},
                                         {".keystore.bin.123.456", std::nullopt},
                                         {".tmp.1.2", std::nullopt},
                                         {".a.tmp.0.1", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(atomic_temp_owner(c.name), c.pid);
  }
}

TEST(WriteAtomic, LeftoverSweepNeverFollowsLinks) {
  qv::testing::TempDir dir;
  qv::testing::TempDir elsewhere;
  std::ofstream(elsewhere / "target") << "keep";
  // A link named like a temporary file of a dead process: the link goes, its target stays.
  fs::create_symlink(elsewhere / "target", dir / ".a.json.tmp.999999999.1");
  std::ofstream(dir / ".b.json.tmp.1.1") << "live";  // pid 1 is alive
  // An ordinary user may not signal pid 1; the EPERM still counts as alive, so only the link is
  // removed.
  EXPECT_EQ(remove_atomic_temps(dir.path(), true), 1u);
  EXPECT_TRUE(fs::exists(elsewhere / "target"));
  EXPECT_TRUE(fs::exists(dir / ".b.json.tmp.1.1"));
  EXPECT_EQ(remove_atomic_temps(dir.path(), false, "c.json"), 0u);
  // Without only_dead the owner is not asked about, so pid 1's file goes too.
  EXPECT_EQ(remove_atomic_temps(dir.path(), false), 1u);
}

}  // namespace
}  // namespace qv::platform
