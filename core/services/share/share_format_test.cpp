#include "core/services/share/share_format.h"
#include "core/services/share/share_blob_stream.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/aes_gcm.h"
#include "core/domain/crypto/base64.h"
#include "testing/fake_file_access.h"

namespace qv::share {
namespace {

TEST(ShareFormat, EachFileIsOneSealedChunkPerMebibyte) {
  struct Row {
    std::uint64_t size, chunks, blob;
  };
  const Row rows[] = {{5, 1, 21}, {1 << 20, 1, 1'048'592}, {(1 << 20) + 1, 2, 1'048'609}, {3u << 20, 3, (3u << 20) + 48}};
  for (const auto& r : rows) {
    EXPECT_EQ(share_chunks_of(r.size), r.chunks) << r.size;
    EXPECT_EQ(share_blob_size_of(r.size), r.blob) << r.size;
  }
}

TEST(ShareFormat, TheManifestLinkAndPasswordRuleAreExact) {
  EXPECT_EQ(share_manifest({{"/d/a.txt", "a.txt", 5, 1}}, 1'700'000'000),
            R"({"app_min_version":"1","created_ms":1700000000000,"files":[{"blob_id":"0","chunks":1,)"
            R"("mime":"application/octet-stream","name":"a.txt","size":5}]})");
  for (const char* base : {"https://s.example", "https://s.example/", "https://s.example///"})
    EXPECT_EQ(share_link(base, "Ab3"), "https://s.example/s/Ab3") << base;
  struct Row {
    std::string password;
    bool ok;
  };
  const Row rows[] = {{"abcde", false}, {"abcdef", true}, {"abcdefghij", true}, {"abcdefghijk", false},
                      // ten characters of two bytes each are ten, not twenty
                      {"éééééééééé", true}};
  for (const auto& r : rows) EXPECT_EQ(check_share_password(r.password).has_value(), r.ok) << r.password;
  EXPECT_EQ(check_share_password("abc").error().text, "share password must be 6-10 characters, got 3");
  const std::string drawn = draw_from_alphabet(kSharePasswordAlphabet, 200);
  EXPECT_EQ(drawn.size(), 200u);
  EXPECT_EQ(drawn.find_first_not_of(kSharePasswordAlphabet), std::string::npos);
  EXPECT_EQ(kSharePasswordAlphabet.size(), 57u);
  EXPECT_EQ(kBase58Alphabet.size(), 58u);
}

TEST(ShareFormat, ABlobOpensChunkByChunkAndAFileThatShrankOrFailsIsNamed) {
  qv::testing::FakeFileAccess files;
  crypto::Bytes content((1 << 20) + 3);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  files.put("/d/big", content);
  crypto::ByteArray<32> k{};
  k.fill(9);
  const auto fk = share_file_key(k, 1);
  auto blob = seal_share_blob(files, {"/d/big", "big", content.size(), 2}, fk.key());
  ASSERT_TRUE(blob.has_value()) << blob.error().text;
  ASSERT_EQ(blob->size(), share_blob_size_of(content.size()));
  const auto bytes = crypto::as_bytes(*blob);
  crypto::AesGcmNonce second{};
  second[11] = 1;
  auto tail = crypto::aes256gcm_open(fk.key(), second, bytes.subspan(kShareSealedChunkBytes));
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, crypto::Bytes(content.end() - 3, content.end()));
  EXPECT_FALSE(crypto::aes256gcm_open(share_file_key(k, 0).key(), second, bytes.subspan(kShareSealedChunkBytes)))
      << "each file has a key of its own";

  auto shrunk = seal_share_blob(files, {"/d/big", "big", content.size() + 10, 2}, fk.key());
  ASSERT_FALSE(shrunk.has_value());
  EXPECT_EQ(shrunk.error().kind, ErrorKind::Io);
  EXPECT_EQ(shrunk.error().text, "big changed while being shared (read 1048579 of 1048589 bytes)");
  files.fail_read("/d/big", "Permission denied");
  auto failed = seal_share_blob(files, {"/d/big", "big", content.size(), 2}, fk.key());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text.rfind("read big: ", 0), 0u) << failed.error().text;
}

TEST(ShareFormat, ThePasswordKeysCheckAndUnwrapTheContentKey) {
  const crypto::Bytes salt(16, 3);
  crypto::ByteArray<32> k{};
  k.fill(5);
  const auto keys = derive_password_keys("Pw2345", salt, 1000);
  const auto other = derive_password_keys("Pw2346", salt, 1000);
  EXPECT_NE(keys.verifier_b64, other.verifier_b64);
  const auto wrapped = crypto::base64_decode(wrap_content_key(keys.wrap_key.key(), k)).value();
  ASSERT_EQ(wrapped.size(), 48u);
  auto opened = crypto::aes256gcm_open(keys.wrap_key.key(), crypto::AesGcmNonce{}, wrapped);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, crypto::Bytes(k.begin(), k.end()));
  EXPECT_FALSE(crypto::aes256gcm_open(other.wrap_key.key(), crypto::AesGcmNonce{}, wrapped));
}

}  // namespace
}  // namespace qv::share
