#include "core/services/pairing/pairing_file.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/random.h"
#include "core/identity/files/read_whole_file.h"
#include "testing/source_tree.h"

namespace qv::pairing {
namespace detail_pairing_file_test {

PairingFileContents two_records(std::string name) {
  PairingFileContents c;
  for (int i = 0; i < 2; ++i) {
    VerifiedPairing v{name, "phone", crypto::random_array<16>(), crypto::random_array<32>(), crypto::random_array<32>(),
                      crypto::random_array<32>(), crypto::random_array<32>(), crypto::random_array<32>(),
                      crypto::random_secret(32)};
    v.pairing_key.mutable_view()[0] = 0;  // a zero byte and a three-digit one
    v.pairing_key.mutable_view()[1] = 255;
    c.records.push_back({device_id_of(v.peer_device_pub), std::move(v)});
  }
  c.unpaired = {std::string(64, 'a')};
  return c;
}

void expect_same(const PairingFileContents& a, const PairingFileContents& b) {
  ASSERT_EQ(a.records.size(), b.records.size());
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const auto &x = a.records[i].pairing, &y = b.records[i].pairing;
    EXPECT_EQ(a.records[i].peer_id, b.records[i].peer_id);
    EXPECT_EQ(x.peer_name, y.peer_name);
    EXPECT_EQ(x.peer_device_type, y.peer_device_type);
    EXPECT_EQ(x.pairing_id, y.pairing_id);
    EXPECT_EQ(x.peer_device_pub, y.peer_device_pub);
    EXPECT_EQ(x.peer_eph_pub, y.peer_eph_pub);
    EXPECT_EQ(x.own_eph_pub, y.own_eph_pub);
    EXPECT_EQ(x.peer_tls_fp, y.peer_tls_fp);
    EXPECT_EQ(x.transcript_hash, y.transcript_hash);
    EXPECT_TRUE(crypto::equal_ct(x.pairing_key.view(), y.pairing_key.view()));
  }
  EXPECT_EQ(a.unpaired, b.unpaired);
}

// The writer's own form, and the same contents in forms only the general
// reader takes (whitespace, escapes, other letters, members in another
// order), read to the same contents; what neither takes stays refused.
TEST(PairingFileJson, EveryFormReadsToTheSameContents) {
  // Three hundred control characters take six times their size escaped.
  for (const std::string name : {std::string("Plain"), std::string("Café \"quoted\""), std::string(),
                                 std::string(300, '\x01') + "\xE2\x80\xA8"}) {
    SCOPED_TRACE(name);
    const auto c = two_records(name);
    const auto text = encode_pairing_json(c);
    auto back = read_pairing_json(text);
    ASSERT_TRUE(back) << back.error().text;
    expect_same(c, *back);
    auto spaced = read_pairing_json(" " + text + "\n");
    ASSERT_TRUE(spaced) << spaced.error().text;
    expect_same(c, *spaced);
  }
  const auto c = two_records("x");
  std::string text = encode_pairing_json(c);
  struct Refused {
    const char* name;
    std::string from, to;
    bool first = false;  // in the first record (far from the end) rather than the last
  };
  std::vector<Refused> refused = {{"a repeated member", R"(,"unpaired":)", R"(,"records":[],"unpaired":)"},
                                  {"trailing text", "]}", "]}x"}};
  // Each number's faults, near the end of the text and far from it.
  for (bool first : {false, true}) {
    for (auto [name, to] : {std::pair{"a leading zero", "[00,255"}, std::pair{"a byte past 255", "[0,256"},
                            std::pair{"four digits", "[0,2555"}, std::pair{"an empty number", "[0,,255"},
                            std::pair{"no first number", "[,255"}, std::pair{"another delimiter", "[0;255"}})
      refused.push_back({name, "[0,255", to, first});
  }
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.name) + (r.first ? ", first record" : ", last record"));
    std::string bad = text;
    const auto at = r.first ? bad.find(r.from) : bad.rfind(r.from);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, r.from.size(), r.to);
    EXPECT_FALSE(read_pairing_json(bad));
  }
}

// A store written before this build (a fixed key and nonce; a name that needs
// every kind of escape, bytes of one, two and three digits): it opens to its
// records, and writing them again gives its text byte for byte.
TEST(PairingFileJson, AnEarlierFileOpensAndItsRecordsWriteBackByteForByte) {
  const auto file = identity::read_whole_file(::qv::testing::source_tree_path("core/services/pairing/testdata/pairings-v1.bin"));
  const auto text = identity::read_whole_file(::qv::testing::source_tree_path("core/services/pairing/testdata/pairings-v1.json"));
  ASSERT_TRUE(file && text);
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i);
  const auto store_key = crypto::SecretBytes::copy_of(key);
  auto opened = open_pairing_file(store_key.key(), *file);
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_EQ(opened->records.size(), 2u);
  const auto& first = opened->records[0].pairing;
  EXPECT_EQ(first.peer_name, "Caf\xC3\xA9 \"q\" \\ tab\tnl\n\x01");
  EXPECT_EQ(first.pairing_id[5], 255);
  EXPECT_EQ(first.pairing_id[1], 9);
  std::string unpaired;
  for (int i = 0; i < 32; ++i) unpaired += "ab";
  EXPECT_EQ(opened->unpaired, std::vector<std::string>{unpaired});
  EXPECT_EQ(encode_pairing_json(*opened), std::string(text->begin(), text->end()));
  // Sealed again under a fresh nonce, it is as long and opens to the same.
  const auto resealed = seal_pairing_file(store_key.key(), *opened);
  EXPECT_EQ(resealed.size(), file->size());
  auto again = open_pairing_file(store_key.key(), resealed);
  ASSERT_TRUE(again) << again.error().text;
  expect_same(*opened, *again);
}

}  // namespace detail_pairing_file_test
}  // namespace qv::pairing
