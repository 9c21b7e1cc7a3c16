/*
 * Runs verify_account_key_chain over chains built by TestChain and checks either the keys it
 * returns or the exact error it gives. The accepting test walks chains of several lengths; the
 * refusing test takes a good chain per table row, alters it and expects one fault. Because the
 * verifier reports the first fault it meets, a row that aims at a late check has to keep the
 * earlier ones satisfied, often by signing the altered link again. A change to the order of checks
 * or to an error text therefore shows up here.
 */
#include "core/identity/rotation/account_key_chain.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/identity/rotation/rotation_test_fixtures_internal.h"

namespace qv::identity {
namespace {

using namespace qv::identity::testing;

TEST(AccountKeyChain, FollowsEveryLinkToTheCurrentKey) {
  // 0 and 64 are the two ends of the accepted range: with no link the genesis key is itself the
  // current key, and 64 links are the most allowed.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
    SCOPED_TRACE(n);
    TestChain chain(n);
    auto r = verify_account_key_chain(chain.account_id(), chain.genesis(), chain.wires);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->account_id, chain.account_id());
    // The genesis key plus one key per link, so 64 links give 65 keys. Asserted before the loop
    // below, which indexes up to n.
    ASSERT_EQ(r->keys.size(), n + 1);
    for (std::size_t i = 0; i <= n; ++i) EXPECT_EQ(r->keys[i], chain.keys[i].public_key) << i;
  }
}

TEST(AccountKeyChain, RefusesTheFirstFaultingLink) {
  // The identity point: decodes, but of small order.
  crypto::Ed25519PublicKey small_order{};
  // Ed25519 stores y little-endian, so a first byte of 1 followed by zeros is y = 1.
  small_order[0] = 0x01;
  // y = 2^255 - 18 is not below the field prime: no point at all.
  crypto::Ed25519PublicKey not_a_point;
  // Little-endian again: ee, thirty bytes of ff, then 7f, which leaves the top bit (the sign of x)
  // clear. The value is 2^255 - 1 - 17 = 2^255 - 18, one above the prime 2^255 - 19.
  not_a_point.fill(0xff);
  not_a_point[0] = 0xee;
  not_a_point[31] = 0x7f;

  // `links` is the chain's length before `change` runs. The account id and genesis key are handed
  // over apart from the chain, so a row can alter what the verifier is told without touching the
  // records.
  struct Case {
    const char* what;
    std::size_t links;
    std::function<void(TestChain&, std::string& account_id, crypto::Ed25519PublicKey& genesis)> change;
    ErrorKind kind;
    std::string text;
  };
  // Link i is signed by keys[i], its predecessor, and installs keys[i + 1], because keys[0] is the
  // genesis key. The signature covers the link's fields, so this has to run after they are
  // changed.
  const auto resign = [](TestChain& c, std::size_t i) { sign_link(c.wires[i], c.keys[i]); };
  // Rows that fail before the signature check need no new signature: hex faults stop the decode,
  // and a bad device id stops the signed message from being built. The blank 65th record would
  // fail to decode on its own, so the count error proves that the count is judged first.
  const Case cases[] = {
      {"upper-case account id", 1,
       [](TestChain&, std::string& id, crypto::Ed25519PublicKey&) {
         // std::toupper is undefined for negative values, hence the cast through unsigned char.
         for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       ErrorKind::CertInvalid, "account key chain: genesis key does not hash to the account id"},
      {"genesis of small order", 1,
       [&](TestChain&, std::string& id, crypto::Ed25519PublicKey& g) {
         // The id is recomputed from the new key; otherwise the hash comparison would fail first
         // and the point check would not be reached.
         g = small_order;
         id = key_id_hex(g);
       },
       ErrorKind::CertInvalid, "account key chain: genesis key is small-order or not a curve point"},
      {"65 links, refused before any is read", 64,
       [](TestChain& c, std::string&, crypto::Ed25519PublicKey&) { c.wires.push_back(AccountRotateWire{}); },
       ErrorKind::Protocol, "account key chain: 65 links, more than the 64 the server stores"},
      {"sig of 126 hex digits", 2,
       [](TestChain& c, std::string&, crypto::Ed25519PublicKey&) { c.wires[1].sig.resize(126); }, ErrorKind::Protocol,
       "account-rotate: malformed sig"},
      {"sealed env with a digit that is not hex", 2,
       [](TestChain& c, std::string&, crypto::Ed25519PublicKey&) { c.wires[1].sealed[0].env = "00g1"; },
       ErrorKind::Protocol, "account-rotate: malformed sealed env"},
      {"sealed env of odd length", 1,
       [](TestChain& c, std::string&, crypto::Ed25519PublicKey&) { c.wires[0].sealed[0].env = "001"; },
       ErrorKind::Protocol, "account-rotate: malformed sealed env"},
      {"rotEphPub of odd length", 1,
       [](TestChain& c, std::string&, crypto::Ed25519PublicKey&) { c.wires[0].rot_eph_pub.pop_back(); },
       ErrorKind::Protocol, "account-rotate: malformed rotEphPub"},
      {"v 2, correctly signed", 2,
       [&](TestChain& c, std::string&, crypto::Ed25519PublicKey&) {
         // Signed again so that the version is the link's only fault.
         c.wires[1].v = 2;
         resign(c, 1);
       },
       ErrorKind::Protocol, "account key chain: link 1 v != 1"},
      {"removed device id not 64 hex digits", 1,
       [&](TestChain& c, std::string&, crypto::Ed25519PublicKey&) { c.wires[0].removed_device_id = "abc"; },
       ErrorKind::Protocol, "account key chain: link 0: invalid argument: device_id must be 64 hex chars, got 3"},
      {"one flipped signature bit", 3,
       [](TestChain& c, std::string&, crypto::Ed25519PublicKey&) { c.wires[1].sig[5] ^= 0x01; }, ErrorKind::CertInvalid,
       "account key chain: link 1 is not signed by its predecessor key"},
      {"signed by the genesis key instead of its predecessor", 2,
       [](TestChain& c, std::string&, crypto::Ed25519PublicKey&) { sign_link(c.wires[1], c.keys[0]); },
       ErrorKind::CertInvalid, "account key chain: link 1 is not signed by its predecessor key"},
      {"a signed field changed afterwards", 1,
       [](TestChain& c, std::string&, crypto::Ed25519PublicKey&) { c.wires[0].new_roster_version.ts += 1; },
       ErrorKind::CertInvalid, "account key chain: link 0 is not signed by its predecessor key"},
      {"first link at rev 0", 1,
       [&](TestChain& c, std::string&, crypto::Ed25519PublicKey&) {
         // The signature is judged before the rev, so without a fresh one this row would report a
         // bad signature instead.
         c.wires[0].new_roster_version.rev = 0;
         resign(c, 0);
       },
       ErrorKind::CertInvalid, "account key chain: link 0 rev is not strictly increasing"},
      {"rev repeated", 3,
       [&](TestChain& c, std::string&, crypto::Ed25519PublicKey&) {
         // An equal rev is enough to be refused; it need not go backwards.
         c.wires[2].new_roster_version.rev = c.wires[1].new_roster_version.rev;
         resign(c, 2);
       },
       ErrorKind::CertInvalid, "account key chain: link 2 rev is not strictly increasing"},
      {"installs a small-order key", 1,
       [&](TestChain& c, std::string&, crypto::Ed25519PublicKey&) {
         c.wires[0].new_account_pub = crypto::hex_lower(small_order);
         resign(c, 0);
       },
       ErrorKind::CertInvalid, "account key chain: link 0 installs a small-order or invalid key"},
      {"installs a non-point", 1,
       [&](TestChain& c, std::string&, crypto::Ed25519PublicKey&) {
         c.wires[0].new_account_pub = crypto::hex_lower(not_a_point);
         resign(c, 0);
       },
       ErrorKind::CertInvalid, "account key chain: link 0 installs a small-order or invalid key"},
      // A key that is no usable point, with a next link signed over it: the
      // fault is the link that installs the key, whatever the next one holds.
      {"installs a small-order key, the next link passing the bare equation", 3,
       [&](TestChain& c, std::string&, crypto::Ed25519PublicKey&) {
         c.wires[0].new_account_pub = crypto::hex_lower(small_order);
         resign(c, 0);
         // R the base point, S = 1: [S]B = R + [k]A holds under the identity key.
         c.wires[1].sig = "58" + std::string(62, '6') + "01" + std::string(62, '0');
       },
       ErrorKind::CertInvalid, "account key chain: link 0 installs a small-order or invalid key"},
      {"installs a non-point, the next link malformed", 2,
       [&](TestChain& c, std::string&, crypto::Ed25519PublicKey&) {
         // Link 1 can no longer be decoded, yet link 0 is still blamed: the installed key has to
         // be judged before the next record is read.
         c.wires[0].new_account_pub = crypto::hex_lower(not_a_point);
         resign(c, 0);
         c.wires[1].sig.resize(126);
       },
       ErrorKind::CertInvalid, "account key chain: link 0 installs a small-order or invalid key"},
      {"reinstalls the genesis key", 2,
       [&](TestChain& c, std::string&, crypto::Ed25519PublicKey&) {
         // The repeated key is two places back, so comparing only with the immediate predecessor
         // would miss it.
         c.wires[1].new_account_pub = crypto::hex_lower(c.keys[0].public_key);
         resign(c, 1);
       },
       ErrorKind::CertInvalid, "account key chain: link 1 reinstalls a key already on the chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh chain per row keeps one row's damage out of the next.
    TestChain chain(c.links);
    std::string account_id = chain.account_id();
    crypto::Ed25519PublicKey genesis = chain.genesis();
    c.change(chain, account_id, genesis);
    auto r = verify_account_key_chain(account_id, genesis, chain.wires);
    ASSERT_FALSE(r.has_value());
    // Compares the kind as well as the whole text, including the link number.
    EXPECT_EQ(r.error(), QvError(c.kind, c.text));
  }
}

}  // namespace
}  // namespace qv::identity
