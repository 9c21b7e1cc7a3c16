// The server API operations against the project's test account server, which
// checks every signature with its own canonical JSON and contract code.
#include "core/wires/server_api/http_server_api.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/domain/request_contract.h"
#include "core/platform/clocks.h"
#include "core/wires/server_api/key_chain_body.h"
#include "core/wires/server_api/server_test_account_internal.h"
#include "core/wires/server_api/sync/sync_fields.h"
#include "testing/account_server.h"

namespace qv::wires {
namespace {

using K = ServerApiErrorKind;
using qv::wires::testing::TestAccount;
using qv::wires::testing::TestDevice;

// --- A key-chain link, written from the record's definition -------------------

void cbor_head(crypto::Bytes& out, std::uint8_t major, std::uint64_t v) {
  // The major type fills the top three bits of the first byte: major 3 gives 0x60, so a text of
  // five bytes begins with 0x65.
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (v < 24) {
    out.push_back(static_cast<std::uint8_t>(m | v));
    return;
  }
  // Picks the shortest length that holds the value, as a deterministic encoding needs. With major
  // 0, 500 takes two bytes and becomes 0x19 0x01 0xF4, the high byte first.
  const int len = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(m | (len == 1 ? 24 : len == 2 ? 25 : len == 4 ? 26 : 27)));
  for (int i = len - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void cbor_text(crypto::Bytes& out, std::string_view s) {
  // The length counts bytes, not characters, so non-ASCII text has a larger count than it shows.
  cbor_head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// The roster version a rotation moves to. It is written twice, as CBOR under the signature and as
// JSON in the record, and both must hold the same numbers.
struct Versioned {
  std::uint64_t value;
  std::uint64_t rev;
  std::int64_t ts;
  std::string writer;
};

// The key order is fixed, shorter keys first: "ts", "rev", "value", "writer". These bytes are
// signed, so another order would give a signature that does not match.
crypto::Bytes version_bytes(const Versioned& v) {
  // A map header: major 5 with four pairs, which must agree with the number of keys appended
  // below.
  crypto::Bytes out = {0xA4};
  cbor_text(out, "ts");
  if (v.ts >= 0) {
    cbor_head(out, 0, static_cast<std::uint64_t>(v.ts));
  } else {
    // CBOR stores a negative number n as -1 - n under major 1, so -5 is written as 0x24. The
    // subtraction cannot overflow, even for the lowest 64-bit value.
    cbor_head(out, 1, static_cast<std::uint64_t>(-1 - v.ts));
  }
  cbor_text(out, "rev");
  cbor_head(out, 0, v.rev);
  cbor_text(out, "value");
  cbor_head(out, 0, v.value);
  cbor_text(out, "writer");
  cbor_text(out, v.writer);
  return out;
}

// The rotation record by which `old_key` hands the account to `new_key`, removing `removed`.
nlohmann::json rotation_link(const crypto::Ed25519KeyPair& old_key, const crypto::Ed25519KeyPair& new_key,
                             std::string_view removed, const Versioned& version) {
  const auto eph = crypto::generate_x25519_keypair();
  // The single recipient that the rotation keeps. Its public key must be the same in the signed
  // list and in "sealed" below.
  const auto kept = crypto::generate_x25519_keypair();
  crypto::Bytes recipients;
  // A one-element array holding a 32-byte string: the list begins 0x81 0x58 0x20, followed by the
  // raw key.
  cbor_head(recipients, 4, 1);
  cbor_head(recipients, 2, 32);
  recipients.insert(recipients.end(), kept.public_key.begin(), kept.public_key.end());

  // The parts are joined without separators, so their order is part of what is signed: label, old
  // key, new key, removed device, version, digest of the recipients.
  crypto::Bytes message(crypto::labels::kAccountRotationSignature.begin(), crypto::labels::kAccountRotationSignature.end());
  message.insert(message.end(), old_key.public_key.begin(), old_key.public_key.end());
  message.insert(message.end(), new_key.public_key.begin(), new_key.public_key.end());
  // `removed` must be hex text: the signature covers its raw bytes, while the record carries the
  // text itself.
  const auto removed_raw = crypto::hex_decode(removed).value();
  message.insert(message.end(), removed_raw.begin(), removed_raw.end());
  const auto vb = version_bytes(version);
  message.insert(message.end(), vb.begin(), vb.end());
  const auto digest = crypto::sha256_digest(recipients);
  message.insert(message.end(), digest.begin(), digest.end());
  // Signed by the outgoing key, which is why the same link cannot be accepted twice: after the
  // first time, the account has another current key.
  const auto sig = crypto::ed25519_sign(message, old_key.seed.key());

  return {{"v", 1},
          {"newAccountPub", crypto::hex_lower(new_key.public_key)},
          {"removedDeviceId", removed},
          {"newRosterVersion", {{"value", version.value}, {"rev", version.rev}, {"ts", version.ts}, {"writer", version.writer}}},
          {"rotEphPub", crypto::hex_lower(eph.public_key)},
          {"sealed", {{{"x25519Pub", crypto::hex_lower(kept.public_key)},
                       {"env", crypto::hex_lower(crypto::random_array<48>())}}}},
          {"sig", crypto::hex_lower(sig)}};
}

std::int64_t now_secs() { return static_cast<std::int64_t>(unix_now_secs()); }

// Each test starts a server through its own handle and talks to it through an API built on that
// server's address. account_state() reads the server's view directly, so a test can check what was
// stored without relying on the API under test.
class ServerApiNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_ and
    // api_ without checking them.
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    auto api = build_http_server_api(server_->base_url());
    ASSERT_TRUE(api.has_value()) << api.error().text;
    api_ = std::move(*api);
  }

  nlohmann::json account_state(const std::string& id) const {
    auto a = server_->get_json("/_test/accounts/" + id);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. On failure the
    // result is null JSON, and a later at() on it throws and fails the test.
    EXPECT_TRUE(a.has_value()) << a.error();
    return a ? *a : nlohmann::json();
  }

  // Declared before api_, so the API handle is released first when the fixture is destroyed.
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<HttpServerApi> api_;
};

TEST_F(ServerApiNet, AccountDevicesAndKeyChain) {
  TestAccount acct;
  ASSERT_TRUE(qv::wires::testing::provision(*api_, acct));
  // Creating it again names the same account.
  EXPECT_EQ(api_->api_create_account(crypto::base64_encode(acct.key.public_key)), acct.id);

  TestDevice second;
  auto v = api_->api_register_device(acct.id, qv::wires::testing::device_cert(acct.id, acct.key, second));
  ASSERT_TRUE(v.has_value()) << server_api_error_text(v.error());

  // A certificate the account key did not sign.
  const auto stranger = crypto::generate_ed25519_keypair();
  // A new device is used, so the certificate's signer is what sets this call apart from the
  // accepted one above.
  auto forged = api_->api_register_device(acct.id, qv::wires::testing::device_cert(acct.id, stranger, TestDevice{}));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().kind, K::CertInvalid) << server_api_error_text(forged.error());

  // Rotate to a new account key, removing the second device.
  const auto next = crypto::generate_ed25519_keypair();
  // The new roster version is one above what the second registration returned: if that was 2, the
  // link says 3.
  const auto link = rotation_link(acct.key, next, second.id,
                                  {static_cast<std::uint64_t>(*v) + 1, 1, 1'700'000'000'000, acct.device.id});
  // Two signatures are involved: the link carries the old account key's, and the body around it
  // carries the device key's.
  const auto body = key_chain_body(acct.id, acct.device.id, link, now_secs(), acct.device.key.seed.key());

  // The body's signature covers what it signs: one changed member is refused.
  auto tampered = body;
  // One second is a small shift, so the refusal points at the signature and not at a stale
  // timestamp. The untouched body is accepted afterwards, which shows that the refused attempt
  // changed nothing that matters to it.
  tampered["ts"] = body.at("ts").get<std::int64_t>() + 1;
  auto refused = api_->api_post_key_chain(acct.id, tampered);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, K::AuthFailed) << server_api_error_text(refused.error());

  auto posted = api_->api_post_key_chain(acct.id, body);
  ASSERT_TRUE(posted.has_value()) << server_api_error_text(posted.error());
  const auto state = account_state(acct.id);
  EXPECT_EQ(state.at("current_pubkey"), crypto::base64_encode(next.public_key));
  // ASSERT, since the next line reads element 0.
  ASSERT_EQ(state.at("key_chain").size(), 1u);
  EXPECT_EQ(state.at("key_chain")[0].at("sig"), link.at("sig"));

  // The same link again is no longer signed by the current key.
  auto again =
      api_->api_post_key_chain(acct.id, key_chain_body(acct.id, acct.device.id, link, now_secs(), acct.device.key.seed.key()));
  ASSERT_FALSE(again.has_value());
  // A conflict has no kind of its own here: it arrives as Server, and the code and status tell it
  // apart.
  EXPECT_EQ(again.error().kind, K::Server);
  EXPECT_EQ(again.error().code, "key_chain_conflict");
  EXPECT_EQ(again.error().status, 409);
}

TEST_F(ServerApiNet, SyncFieldsRoundTrip) {
  TestAccount acct;
  ASSERT_TRUE(qv::wires::testing::provision(*api_, acct));
  const auto& seed = acct.device.key.seed;
  // The values are chosen to strain the canonical form that both sides must agree on: non-ASCII
  // text with quotes, an object with unsorted members, a null and a negative time.
  const std::vector<SyncFieldPut> fields = {
      {"profile.name", "Zo\xc3\xab \xe2\x80\xa8 \"q\"", 2, 1'700'000'000'000},
      {"contacts", nlohmann::json::parse(R"({"b":[1,null],"a":{"x":"/"}})"), 1, -5},
      {"cleared", nullptr, 7, 3},
  };
  auto put = api_->api_put_sync_fields(acct.id, acct.device.id, sign_sync_fields(acct.id, fields, seed.key()), fields);
  ASSERT_TRUE(put.has_value()) << server_api_error_text(put.error());

  const std::int64_t ts = now_secs();
  const std::string read_sig =
      crypto::ed25519_sign_b64(crypto::as_bytes(sync_fields_get_contract(acct.id, ts)), seed.key());
  // The `ts` sent must be the one inside the signed contract, so it is read from the clock once
  // and used for both.
  auto got = api_->api_get_sync_fields(acct.id, {acct.device.id, ts, read_sig});
  ASSERT_TRUE(got.has_value()) << server_api_error_text(got.error());
  // The equal count, together with the search for each name below, rules out missing and surplus
  // fields. The order of the reply is left open.
  ASSERT_EQ(got->fields.size(), fields.size());
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    auto it = std::find_if(got->fields.begin(), got->fields.end(), [&](const SyncField& g) { return g.field == f.field; });
    ASSERT_NE(it, got->fields.end());
    // The writer is not part of what was put per field; it comes back as the device that signed
    // the write.
    EXPECT_EQ(*it, (SyncField{f.field, f.value, f.revision, f.updated_at, acct.device.id}));
  }

  // A write whose signature covers other fields is refused.
  auto other = fields;
  // The signature still covers revision 2 while the request carries 3.
  other[0].revision = 3;
  auto forged = api_->api_put_sync_fields(acct.id, acct.device.id, sign_sync_fields(acct.id, fields, seed.key()), other);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().kind, K::AuthFailed) << server_api_error_text(forged.error());

  // A read signed with a clock 20 minutes behind comes back with the server's time.
  const std::int64_t behind = now_secs() - 1200;
  const std::string stale_sig =
      crypto::ed25519_sign_b64(crypto::as_bytes(sync_fields_get_contract(acct.id, behind)), seed.key());
  auto skew = api_->api_get_sync_fields(acct.id, {acct.device.id, behind, stale_sig});
  ASSERT_FALSE(skew.has_value());
  ASSERT_EQ(skew.error().kind, K::ClockSkew) << server_api_error_text(skew.error());
  // With both clocks in step the server's time is about `behind` + 1200. The margin of 600 allows
  // for some drift, yet an echo of the request's own timestamp would fail.
  EXPECT_GT(skew.error().server_epoch, behind + 600);  // the server's clock, not ours
}

TEST_F(ServerApiNet, ErrorRepliesMapToKinds) {
  struct Case {
    const char* name;
    nlohmann::json inject;  // status, body, headers
    ServerApiError want;
  };
  // Two details of the expected errors: "slow down\nnow" is cut at the line break, and "E-5C19" is
  // read as the hexadecimal number 0x5C19.
  const Case cases[] = {
      {"rate limited with Retry-After",
       {{"status", 429}, {"body", {{"error", {{"code", "rate_limited"}, {"msg", "slow down\nnow"}}}}}, {"headers", {{"Retry-After", "5"}}}},
       ServerApiError::rate_limited("slow down", 5)},
      {"unknown code keeps status and code",
       {{"status", 409}, {"body", {{"error", {{"code", "account_reset"}, {"msg", "reset"}}}, {"error_code", "E-5C19"}}}},
       ServerApiError::server(409, "account_reset", "reset", {true, 0x5C19})},
      {"flat envelope", {{"status", 400}, {"body", {{"code", "bad_request"}, {"message", "no"}}}},
       ServerApiError::of(K::BadRequest, "no")},
      {"2xx that is not the record", {{"status", 200}, {"body", {{"account_id", 5}}}},
       ServerApiError::of(K::Decode, "member \"account_id\" is not a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json rule = c.inject;
    // The rule has to match the call made below, api_create_account, which posts to this path.
    rule["method"] = "POST";
    rule["path"] = "/api/v1/accounts";
    // Must be in place before the call, as the injected reply stands in for the server's own
    // answer.
    ASSERT_TRUE(server_->inject(rule)) << c.name;
    auto r = api_->api_create_account("AAAA");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want) << server_api_error_text(r.error());
  }
}

}  // namespace
}  // namespace qv::wires
