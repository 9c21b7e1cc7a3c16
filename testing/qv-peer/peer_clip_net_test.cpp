// qv-peer's clipboard verb as two processes of one account in two network
// namespaces, on the real ports and the real nearby group: a text published
// on A arrives on B as its Text event; files copied on A are fetched by B and
// read through the clip stream byte for byte (skipped with a message where
// namespaces cannot be made).
#include <gtest/gtest.h>

#include <fstream>

#include "testing/file_contents.h"
#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace {

namespace fs = std::filesystem;

TEST(PeerClipNet, ATextPublishedOnOneDeviceIsATextEventOnTheOther) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  TempDir home;
  const fs::path a = home / "a", b = home / "b";
  const std::string program = sibling_program("qv-peer");
  ASSERT_TRUE(make_two_devices(program, a, b));

  PeerProcess listening(NetnsPair::in_ns((*pair)->b(), {program, "clip", b.string()}), home / "b.log");
  ASSERT_TRUE(listening.ready()) << read_all(home / "b.log");
  PeerProcess copying(NetnsPair::in_ns((*pair)->a(), {program, "clip", a.string(), "--text", "copied on A"}),
                      home / "a.log");
  EXPECT_TRUE(exited_zero(copying.wait_exit())) << copying.log().text() << read_all(home / "a.log");
  const auto last = copying.log().last();
  ASSERT_TRUE(last) << read_all(home / "a.log");
  EXPECT_EQ((*last)["sent"], 1) << last->dump();
  const std::string clip_id = (*last)["published"].get<std::string>();
  ASSERT_EQ(clip_id.size(), 32u);

  ASSERT_TRUE(listening.log().wait_until([&](const LineLog& l) {
    for (const auto& e : l.events("Text")) {
      if (e["clip_id"] == clip_id && e["text"] == "copied on A") return true;
    }
    return false;
  })) << listening.log().text()
      << read_all(home / "b.log");
  listening.close_stdin();
  EXPECT_TRUE(exited_zero(listening.wait_exit()));
}

// The first line holding `key`, if any.
std::optional<nlohmann::json> line_with(const LineLog& log, std::string_view key) {
  for (const auto& j : log.parsed()) {
    if (j.is_object() && j.contains(key)) return j;
  }
  return std::nullopt;
}

TEST(PeerClipNet, FilesCopiedOnOneDeviceAreFetchedAndReadOnTheOther) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  TempDir home;
  const fs::path a = home / "a", b = home / "b", src = home / "src", out = home / "out";
  const std::string program = sibling_program("qv-peer");
  ASSERT_TRUE(make_two_devices(program, a, b));
  fs::create_directories(src / "album" / "sub");
  const std::pair<std::string, std::string> files[] = {
      {"album/sub/deep.bin", std::string(700'000, '\x5a') + "end"},
      {"album/top.txt", "top"},
      {"loose.txt", "loose file"},
  };
  for (const auto& [rel, bytes] : files) std::ofstream(src / rel, std::ios::binary) << bytes;

  PeerProcess pasting(NetnsPair::in_ns((*pair)->b(), {program, "clip", b.string(), "--fetch", out.string()}),
                      home / "b.log");
  ASSERT_TRUE(pasting.ready()) << read_all(home / "b.log");
  PeerProcess copying(NetnsPair::in_ns((*pair)->a(), {program, "clip", a.string(), "--files", (src / "album").string(),
                                                      (src / "loose.txt").string()}),
                      home / "a.log");
  ASSERT_TRUE(copying.log().wait_until([](const LineLog& l) { return line_with(l, "published").has_value(); }))
      << copying.log().text() << read_all(home / "a.log");
  const std::string clip_id = (*line_with(copying.log(), "published"))["published"].get<std::string>();
  ASSERT_EQ(clip_id.size(), 32u);

  ASSERT_TRUE(pasting.log().wait_until([&](const LineLog& l) {
    return line_with(l, "fetched").has_value() || line_with(l, "fetch_failed").has_value();
  })) << pasting.log().text()
      << read_all(home / "b.log");
  const auto fetched = line_with(pasting.log(), "fetched").value_or(nlohmann::json::object());
  ASSERT_EQ(fetched.value("fetched", ""), clip_id) << fetched.dump();
  EXPECT_EQ(fetched["files"], (nlohmann::json{"album/sub/deep.bin", "album/top.txt", "loose.txt"}));
  for (const auto& [rel, bytes] : files) EXPECT_EQ(file_text(out / rel), bytes) << rel;
  ASSERT_TRUE(pasting.log().wait_until([&](const LineLog& l) {
    for (const auto& e : l.events("FilesReady")) {
      if (e["clip_id"] == clip_id) return true;
    }
    return false;
  })) << pasting.log().text();
  pasting.close_stdin();
  copying.close_stdin();
  EXPECT_TRUE(exited_zero(pasting.wait_exit()));
  EXPECT_TRUE(exited_zero(copying.wait_exit()));
}

}  // namespace
}  // namespace qv::testing::peer_e2e
