// The control-line golden file: every row is an input line and either the
// exact bytes it re-encodes to or the exact error text it fails with. The
// file is the table of cases of the codec and its checks; see the head of the
// file for its notation.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/wires/control/control_codec.h"
#include "testing/control_golden.h"
#include "testing/source_tree.h"

namespace qv::wires {
namespace {

std::vector<qv::testing::GoldenRow> load_golden_rows() {
  std::ifstream in(qv::testing::source_tree_path(qv::testing::kControlGoldenFile));
  EXPECT_TRUE(in) << "cannot open " << qv::testing::kControlGoldenFile;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rows = qv::testing::parse_golden_rows(text);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error());
  return rows ? *rows : std::vector<qv::testing::GoldenRow>{};
}

TEST(ControlLineGolden, EveryRowReencodesToItsBytesOrFailsWithItsText) {
  const std::vector<qv::testing::GoldenRow> rows = load_golden_rows();
  ASSERT_FALSE(rows.empty());
  for (const qv::testing::GoldenRow& row : rows) {
    SCOPED_TRACE("golden line " + std::to_string(row.source_line) + ": " + row.input.substr(0, 160));
    auto dec = decode_control_line(row.input);
    if (row.expect_error) {
      ASSERT_FALSE(dec) << "decoded, re-encodes to: " << (encode_control_line(*dec).value_or("?")).substr(0, 300);
      EXPECT_EQ(dec.error().kind, ErrorKind::Protocol);
      EXPECT_EQ(dec.error().text, row.expected);
      continue;
    }
    ASSERT_TRUE(dec) << dec.error().text;
    auto enc = encode_control_line(*dec);
    ASSERT_TRUE(enc) << enc.error().text;
    EXPECT_EQ(*enc, row.expected);
    // The writer's bytes are a fixed point of the reader.
    auto again = decode_control_line(*enc);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, *dec);
  }
}

// At least one row re-encodes to each of the 54 kinds.
TEST(ControlLineGolden, CoversEveryKind) {
  std::map<ControlKind, int> seen;
  for (const qv::testing::GoldenRow& row : load_golden_rows()) {
    if (row.expect_error) continue;
    if (auto dec = decode_control_line(row.input)) ++seen[control_message_kind(*dec)];
  }
  for (std::size_t i = 0; i < kControlKindCount; ++i) {
    EXPECT_TRUE(seen.contains(static_cast<ControlKind>(i))) << "no row for " << kControlTags[i];
  }
}

// The decoder's fuzz target starts from the golden inputs: its seed directory
// holds exactly the inputs of at most kGoldenSeedCap bytes (longer ones only cost
// the fuzzer time; its lines are capped at 4096), each under a name derived
// from its bytes. Run with QV_UPDATE_FUZZ_SEEDS=1 to rewrite the directory
// after changing the golden file.
constexpr std::size_t kGoldenSeedCap = 8192;

std::string golden_seed_name(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a: stable across builds and platforms
  for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  char name[32];
  std::snprintf(name, sizeof name, "golden-%016llx", static_cast<unsigned long long>(h));
  return name;
}

TEST(ControlLineGolden, FuzzSeedsAreTheGoldenInputs) {
  namespace fs = std::filesystem;
  const fs::path dir = qv::testing::source_tree_path("fuzz/corpus/decode_control_line_fuzz");
  std::map<std::string, std::string> want;
  for (const qv::testing::GoldenRow& row : load_golden_rows()) {
    if (row.input.size() <= kGoldenSeedCap) want[golden_seed_name(row.input)] = row.input;
  }
  if (std::getenv("QV_UPDATE_FUZZ_SEEDS") != nullptr) {
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("golden-")) fs::remove(entry.path());
    }
    for (const auto& [name, bytes] : want) std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  std::set<std::string> have;
  if (fs::exists(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("golden-")) continue;  // seeds of other origins (crashes found) stay
      have.insert(name);
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, want.contains(name) ? want[name] : "") << name << " is not a golden input";
    }
  }
  for (const auto& [name, bytes] : want) EXPECT_TRUE(have.contains(name)) << "missing seed " << name << ": " << bytes.substr(0, 80);
}

}  // namespace
}  // namespace qv::wires
