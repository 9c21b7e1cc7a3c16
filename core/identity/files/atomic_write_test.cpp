/*
 * Judges the atomic writer by what is left on disk: the target's bytes and mode, and a listing of
 * the folder that would show a forgotten temporary file. The temporary name is checked on its own,
 * by its parts.
 */
#include "core/identity/files/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/identity/keystore/keystore_test_fixtures_internal.h"
#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

using crypto::Bytes;

// Sorted because directory_iterator gives no fixed order. It lists dot files too, so a leftover
// ".keystore.bin.tmp." file would appear.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, ReplacesTheTargetWithAnOwnerOnlyFile) {
  qv::testing::TempDir dir;
  // The second content is shorter, so writing over the old file without cutting it would leave the
  // 3 behind.
  const Bytes first{1, 2, 3}, second{4, 5};
  ASSERT_TRUE(write_file_atomic(dir.path(), "keystore.bin", first).has_value());
  ASSERT_TRUE(write_file_atomic(dir.path(), "keystore.bin", second).has_value());
  EXPECT_EQ(qv::identity::testing::read_bytes(dir / "keystore.bin"), second);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keystore.bin"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keystore.bin").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, TemporaryNameIsHiddenAndCarriesTheProcess) {
  const std::string name = atomic_write_temp_name("keystore.bin");
  const std::string prefix = ".keystore.bin.tmp." + std::to_string(::getpid()) + ".";
  // Fatal, because substr below throws when the name is shorter than the prefix.
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const std::string nanos = name.substr(prefix.size());
  EXPECT_FALSE(nanos.empty());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
  // A second has 1,000,000,000 nanoseconds, so the largest sub-second value is 999999999.
  EXPECT_LT(std::stoll(nanos), 1'000'000'000);
}

TEST(WriteFileAtomic, FailuresLeaveTheOldTargetAndNoTemporaryFile) {
  qv::testing::TempDir dir;
  // The target's place is taken by a folder that is not empty: rename fails.
  std::filesystem::create_directory(dir / "keystore.bin");
  std::ofstream(dir / "keystore.bin" / "x") << "x";
  auto r = write_file_atomic(dir.path(), "keystore.bin", Bytes{1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Keystore);
  EXPECT_TRUE(r.error().text.starts_with("rename: ")) << r.error().text;
  // One name left means both that the target kept its place and that the temporary file was
  // removed after the failed rename.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keystore.bin"});

  // A folder that does not exist: the temporary file cannot be created.
  auto missing = write_file_atomic(dir / "absent", "keystore.bin", Bytes{1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), QvError(ErrorKind::Keystore, "write temp: No such file or directory"));
}

}  // namespace
}  // namespace qv::identity
