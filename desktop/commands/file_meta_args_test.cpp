#include "desktop/commands/file_meta_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "desktop/commands/desktop_shell.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace detail_file_meta_args_test {

using Json = nlohmann::json;

const std::string kId(32, 'a');
const std::string kH(64, 'b');

Json meta_object() {
  return Json{{"kind", "file"}, {"fileId", kId}, {"name", "a.txt"}, {"size", 5}, {"mimeType", "text/plain"},
              {"merkleRoot", kH}, {"blockHashes", Json::array({kH})}, {"blockSize", 4096}, {"sha256", kH}};
}

Json positional(std::size_t n) {
  Json a = Json::array({nullptr, kId, "a.txt", 5, "text/plain", kH, Json::array(), 0, kH, "extra"});
  a.erase(a.begin() + static_cast<std::ptrdiff_t>(n), a.end());
  return a;
}

TEST(FileMetaArgs, TheReaderNamesWhatItFoundAndWhatItExpected) {
  auto with = [](const char* key, Json v) {
    Json m = meta_object();
    m[key] = std::move(v);
    return Json::array({m});
  };
  auto without = [](const char* key) {
    Json m = meta_object();
    m.erase(key);
    return Json::array({m});
  };
  struct Case {
    const char* name;
    Json value;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"not a list", Json::object(), "invalid type: map, expected a sequence"},
      {"element neither map nor list", Json::array({"x"}), "invalid type: string \"x\", expected struct FileMeta"},
      {"size with a fraction", with("size", 1.0), "invalid type: floating point `1.0`, expected u64"},
      {"negative size", with("size", -1), "invalid value: integer `-1`, expected u64"},
      {"blockSize too large", with("blockSize", 4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
      {"mimeType missing though unused", without("mimeType"), "missing field `mimeType`"},
      {"kind missing is none", without("kind"), ""},
      {"kind null is none", with("kind", nullptr), ""},
      {"unknown keys are skipped", with("extra", Json::array({1})), ""},
      {"8 positional values", Json::array({positional(8)}), "invalid length 8, expected struct FileMeta with 9 elements"},
      {"10 positional values", Json::array({positional(10)}), "invalid length 10, expected fewer elements in array"},
      {"9 positional values", Json::array({positional(9)}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_file_meta_list(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  EXPECT_EQ(read_file_path_list(Json::array({Json::array({kId})})).error(),
            "invalid length 1, expected struct FilePathEntry with 2 elements");
  EXPECT_EQ(read_file_path_list(Json::array({Json{{"fileId", kId}}})).error(), "missing field `path`");
  // A key the JSON text repeats is read with its last value.
  auto repeated = read_file_meta_list(Json::parse(R"([{"fileId":"x","fileId":")" + kId + R"(","name":"n","size":1,)"
                                                  R"("mimeType":"m","merkleRoot":"r","blockHashes":[],"blockSize":0,"sha256":"s"}])"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->front().file_id, kId);
}

TEST(FileMetaArgs, AReadFailureRejectsTheCallWithTheFrameworksText) {
  DesktopShell shell(std::make_shared<qv::testing::RecordingAppHandle>());
  const Json args = {{"files", Json::array({1})}};
  CommandContext c{shell, CommandId::create_send_session, args};
  auto got = deserialize_file_metas(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(Json::parse(got.error().json),
            "invalid args `files` for command `create_send_session`: invalid type: integer `1`, expected struct FileMeta");
  EXPECT_EQ(Json::parse(deserialize_file_path_entries(c).error().json),
            "invalid args `paths` for command `create_send_session`: command create_send_session missing required key paths");
}

TEST(FileMetaArgs, ConversionChecksEveryHexTextAndKeepsTheRest) {
  auto input = [](auto edit) {
    FileMetaInput in = *read_file_meta_list(Json::array({meta_object()}))->begin();
    edit(in);
    return in;
  };
  struct Case {
    const char* name;
    FileMetaInput in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0x prefix", input([](auto& in) { in.file_id = "0x" + kId; }), "file_id must be 16-byte hex"},
      {"30 digits", input([](auto& in) { in.file_id = kId.substr(2); }), "file_id must be 16-byte hex"},
      {"34 digits", input([](auto& in) { in.file_id = kId + "aa"; }), "file_id must be 16-byte hex"},
      {"31-byte merkle root", input([](auto& in) { in.merkle_root = kH.substr(2); }), "merkle_root must be 32-byte hex"},
      {"bad sha256", input([](auto& in) { in.sha256 = "zz"; }), "sha256 must be 32-byte hex"},
      {"bad second block hash", input([](auto& in) { in.block_hashes = {kH, "00"}; }), "block hash must be 32-byte hex"},
      {"upper-case id", input([](auto& in) { in.file_id = std::string(32, 'A'); }), ""},
      {"empty block hashes", input([](auto& in) { in.block_hashes.clear(); }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = file_meta_to_core(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(crypto::hex_lower(got->file_id), kId);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), (CommandError{"InvalidArgument", c.error, std::nullopt}));
    }
  }
  for (const auto& [kind, text] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"text", true}, {"Text", false}, {"file", false}, {std::nullopt, false}}) {
    auto m = file_meta_to_core(input([&](auto& in) { in.kind = kind; }));
    EXPECT_EQ(m->kind == transfer::FileKind::Text, text) << kind.value_or("none");
  }
}

TEST(FileMetaArgs, WrittenBackAndReadAgainGivesTheSameFile) {
  transfer::FileMeta m;
  m.kind = transfer::FileKind::Text;
  m.file_name = "Photo.PNG";
  m.size = 9;
  m.block_size = 4096;
  m.file_id[0] = 0xAB;
  m.sha256[1] = 2;
  m.merkle_root[2] = 3;
  m.block_hashes = {m.sha256, m.merkle_root};
  const auto text = serialize_file_manifest_entry(file_meta_to_input(m));
  EXPECT_TRUE(text.starts_with(R"({"kind":"text","fileId":"ab000000000000000000000000000000","name":"Photo.PNG","size":9,"mimeType":"image/png",)"))
      << text;
  auto read = read_file_meta_list(Json::array({Json::parse(text)}));
  ASSERT_TRUE(read);
  EXPECT_EQ(file_meta_to_core(read->front()), m);
}

TEST(FileMetaArgs, PathsAttachByExactIdTextUpToTheFirstUnknownOne) {
  std::vector<SessionFile> files;
  for (const char* id : {"aa", "bb", "AA", "aa"}) files.push_back(SessionFile{FileMetaInput{.file_id = id}, "old"});
  auto got = attach_file_paths(files, {{"aa", "/1"}, {"AA", "/2"}, {"aa", "/3"}, {"xx", "/4"}, {"bb", "/5"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "unknown file_id: xx");
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/3", "old", "/2", "old"}));
}

TEST(FileMetaArgs, ADescriptionsBlockSizeIsTheDefaultOrOneTheReaderCanHold) {
  for (std::uint32_t ok : {0u, 4096u, 4'194'304u, 16'777'216u}) EXPECT_TRUE(check_describe_block_size(ok)) << ok;
  for (std::uint32_t no : {1u, 4095u, 16'777'217u, 4'294'967'295u}) {
    auto got = check_describe_block_size(no);
    ASSERT_FALSE(got) << no;
    EXPECT_EQ(got.error().message, "blockSize must be 0 or 4096..16777216");
  }
}

}  // namespace detail_file_meta_args_test
}  // namespace qv::desktop
