#include "core/transfer/file_meta.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "testing/temp_dir.h"

namespace qv::transfer {
namespace {

using crypto::Sha256Digest;

Sha256Digest fmt_h(std::string_view s) { return crypto::sha256_digest(crypto::as_bytes(s)); }

Sha256Digest fmt_cat(std::uint8_t tag, std::initializer_list<Sha256Digest> parts) {
  crypto::Bytes buf{tag};
  for (const auto& p : parts) buf.insert(buf.end(), p.begin(), p.end());
  return crypto::sha256_digest(buf);
}

Sha256Digest fmt_leaf(const Sha256Digest& h) { return fmt_cat(0, {h}); }
Sha256Digest fmt_node(const Sha256Digest& l, const Sha256Digest& r) { return fmt_cat(1, {l, r}); }

void fmt_write(const std::filesystem::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

TEST(MerkleRoot, SmallTrees) {
  auto a = fmt_h("a"), b = fmt_h("b"), c = fmt_h("c"), d = fmt_h("d"), e = fmt_h("e");
  auto la = fmt_leaf(a), lb = fmt_leaf(b), lc = fmt_leaf(c), ld = fmt_leaf(d), le = fmt_leaf(e);
  struct Case {
    std::vector<Sha256Digest> in;
    Sha256Digest root;
  } cases[] = {
      {{}, Sha256Digest{}},
      {{a}, la},
      {{a, b, c}, fmt_node(fmt_node(la, lb), lc)},
      {{a, b, c, d, e}, fmt_node(fmt_node(fmt_node(la, lb), fmt_node(lc, ld)), le)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(merkle_root_of(c.in), c.root);
  }
}

TEST(FileMetaOf, BlocksAndRoot) {
  qv::testing::TempDir dir;
  struct Case {
    std::string content;
    std::uint32_t block_size;
    std::vector<std::string> blocks;
    std::uint32_t stored_block_size;
  } cases[] = {
      {"abcdefgh", 4, {"abcd", "efgh"}, 4},
      {"abcdefghi", 4, {"abcd", "efgh", "i"}, 4},
      {"x", 0, {"x"}, kDefaultBlockSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fmt_write(dir / "f.bin", c.content);
    auto m = file_meta_of(dir / "f.bin", c.block_size);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->file_name, "f.bin");
    EXPECT_EQ(m->size, c.content.size());
    EXPECT_EQ(m->block_size, c.stored_block_size);
    EXPECT_EQ(m->kind, FileKind::File);
    EXPECT_EQ(m->sha256, fmt_h(c.content));
    std::vector<Sha256Digest> want;
    for (const auto& b : c.blocks) want.push_back(fmt_h(b));
    EXPECT_EQ(m->block_hashes, want);
    EXPECT_EQ(m->merkle_root, merkle_root_of(want));
  }
  // A second description differs only in its id.
  auto m1 = file_meta_of(dir / "f.bin", 4);
  auto m2 = file_meta_of(dir / "f.bin", 4);
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(m1->file_id, m2->file_id);
  m2->file_id = m1->file_id;
  EXPECT_EQ(*m1, *m2);
}

TEST(FileMetaOf, RefusalsAndLinks) {
  qv::testing::TempDir dir;
  fmt_write(dir / "empty", "");
  fmt_write(dir / "target", "hello");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  struct Case {
    std::filesystem::path path;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {dir / "empty", ErrorKind::InvalidArgument, "empty file"},
      {dir.path(), ErrorKind::InvalidArgument, "path is a directory"},
      {"/", ErrorKind::InvalidArgument, "path has no file name"},
      {dir / "target" / "..", ErrorKind::InvalidArgument, "path has no file name"},
      {dir / "missing", ErrorKind::Io, "stat: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = file_meta_of(c.path, 4);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), QvError(c.kind, c.text));
  }
  auto link = file_meta_of(dir / "link", 4);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->file_name, "link");
  EXPECT_EQ(link->sha256, fmt_h("hello"));
}

FileMeta fmt_sample(FileKind kind) {
  FileMeta m;
  m.kind = kind;
  m.file_name = "a.txt";
  m.size = 5;
  m.sha256 = fmt_h("hello");
  m.block_hashes = {fmt_h("hel"), fmt_h("lo")};
  m.merkle_root = merkle_root_of(m.block_hashes);
  m.block_size = 3;
  for (std::size_t i = 0; i < m.file_id.size(); ++i) m.file_id[i] = static_cast<std::uint8_t>(i);
  return m;
}

TEST(FileMetaJson, WritesFixedOrderAndRoundTrips) {
  for (auto kind : {FileKind::File, FileKind::Text}) {
    auto m = fmt_sample(kind);
    auto text = file_meta_to_json_text(m);
    EXPECT_EQ(text.starts_with("{\"kind\":\"text\",\"file_name\""), kind == FileKind::Text) << text;
    EXPECT_EQ(text.find("\"kind\"") == std::string::npos, kind == FileKind::File);
    auto order = {"\"file_name\"", "\"size\"", "\"sha256\"", "\"block_hashes\"", "\"merkle_root\"",
                  "\"block_size\"", "\"file_id\""};
    std::size_t last = 0;
    for (auto name : order) {
      auto at = text.find(name);
      ASSERT_NE(at, std::string::npos) << name;
      EXPECT_GT(at, last) << name;
      last = at;
    }
    auto back = file_meta_from_json_text(text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, m);
    auto from_value = file_meta_from_json(file_meta_to_json(m));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, m);
  }
}

TEST(FileMetaJson, ReaderRules) {
  auto base = nlohmann::json::parse(file_meta_to_json_text(fmt_sample(FileKind::File)));
  // Array form in declaration order, kind first.
  auto arr = nlohmann::json::array({"text", base["file_name"], base["size"], base["sha256"], base["block_hashes"],
                                    base["merkle_root"], base["block_size"], base["file_id"]});
  auto from_arr = file_meta_from_json(arr);
  ASSERT_TRUE(from_arr) << from_arr.error().text;
  EXPECT_EQ(from_arr->kind, FileKind::Text);

  // Unknown members are skipped.
  auto extra = base;
  extra["later"] = 1;
  EXPECT_TRUE(file_meta_from_json(extra));

  // The first missing member is named, in the fixed order.
  auto missing = base;
  missing.erase("file_id");
  missing.erase("size");
  auto r = file_meta_from_json(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("size"), std::string::npos) << r.error().text;

  struct Bad {
    const char* member;
    nlohmann::json value;
  } bad[] = {
      {"sha256", nlohmann::json::array({1, 2})},
      {"file_id", base["sha256"]},
      {"merkle_root", [] {
         auto a = nlohmann::json::array();
         for (int i = 0; i < 32; ++i) a.push_back(256);
         return a;
       }()},
      {"block_size", 4294967296ULL},
      {"size", -1},
      {"kind", "folder"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.member);
    auto j = base;
    j[b.member] = b.value;
    auto got = file_meta_from_json(j);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Protocol);
    EXPECT_NE(got.error().text.find(b.member), std::string::npos) << got.error().text;
  }

  // A repeated member is refused by the text reader.
  auto text = file_meta_to_json_text(fmt_sample(FileKind::File));
  text.insert(1, "\"size\":9,");
  EXPECT_FALSE(file_meta_from_json_text(text));
}

TEST(FileDescJson, OrderArrayFormAndMissing) {
  auto desc = file_meta_to_desc(fmt_sample(FileKind::Text));
  auto text = file_desc_to_json_text(desc);
  EXPECT_TRUE(text.starts_with("{\"file_id\":\"000102030405060708090a0b0c0d0e0f\",\"file_name\":\"a.txt\",\"size\":5,"))
      << text;
  EXPECT_TRUE(text.ends_with("\"block_size\":3,\"kind\":\"text\"}")) << text;
  auto files = nlohmann::json::array({nlohmann::json::parse(text)});
  auto back = file_descs_from_json(files);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), desc);

  auto file_text = file_desc_to_json_text(file_meta_to_desc(fmt_sample(FileKind::File)));
  EXPECT_EQ(file_text.find("kind"), std::string::npos);

  auto arr = nlohmann::json::array({desc.file_id, desc.file_name, desc.size, desc.sha256, desc.merkle_root,
                                    desc.block_hashes, desc.block_size, "file"});
  auto from_arr = file_desc_from_json(arr);
  ASSERT_TRUE(from_arr) << from_arr.error().text;
  EXPECT_EQ(from_arr->kind, FileKind::File);

  auto j = nlohmann::json::parse(text);
  j.erase("block_size");
  j.erase("sha256");
  auto miss = file_desc_from_json(j);
  ASSERT_FALSE(miss);
  EXPECT_NE(miss.error().text.find("sha256"), std::string::npos) << miss.error().text;
}

TEST(FileDescToMeta, CodesInOrder) {
  auto good = file_meta_to_desc(fmt_sample(FileKind::File));
  auto upper = good;
  for (auto& ch : upper.file_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto m = file_desc_to_meta(upper);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, fmt_sample(FileKind::File));

  struct Case {
    const char* want;
    void (*edit)(FileDesc&);
  } cases[] = {
      {"bad-file-id", [](FileDesc& d) { d.file_id.pop_back(); d.sha256 = "zz"; }},
      {"bad-file-id", [](FileDesc& d) { d.file_id += "00"; }},
      {"bad-sha256", [](FileDesc& d) { d.sha256.pop_back(); }},
      {"bad-merkle", [](FileDesc& d) { d.merkle_root[0] = 'g'; d.block_hashes[0] = ""; }},
      {"bad-block-hash", [](FileDesc& d) { d.block_hashes[1] += "0"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto d = good;
    c.edit(d);
    auto r = file_desc_to_meta(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(BlockGeometry, CountsAndLengths) {
  EXPECT_EQ(block_count_for(0, 4), 1u);
  EXPECT_EQ(block_count_for(8, 4), 2u);
  EXPECT_EQ(block_count_for(9, 4), 3u);
  EXPECT_EQ(block_count_for(1, 0), 1u);
  EXPECT_EQ(block_length_at(9, 4, 2), 1u);
  EXPECT_EQ(block_length_at(9, 4, 1), 4u);
  EXPECT_EQ(block_length_at(9, 4, 3), 0u);
}

}  // namespace
}  // namespace qv::transfer
