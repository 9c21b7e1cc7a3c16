/*
 * Checks the exact bytes and signatures of the mint, the shared read and the release, for a device
 * with an account and for one without. The fixture builds clients on a scripted HTTP client and a
 * fixed clock; each test queues an answer, makes a blocking call and inspects the last request
 * sent. Signatures are verified against a contract text written by hand, so a change in the
 * production canonical form shows up here.
 */
#include "core/wires/server_signal/server_api_credentials.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/identity/key_id.h"
#include "core/wires/server_api/scripted_http_client_internal.h"
#include "core/wires/server_api/signature_check_internal.h"
#include "core/wires/server_signal/turn_credential_cache.h"
#include "testing/manual_clock.h"

namespace qv::wires {
namespace {

using qv::wires::testing::sha256_hex;
using qv::wires::testing::verifies;

using qv::wires::testing::header_of;
using qv::wires::testing::ScriptedHttpClient;

constexpr std::string_view kCredential =
    R"({"username":"u","password":"p","ttl_secs":60,"uris":["turn:127.0.0.1:3478?transport=udp"]})";

// The contract each signature must cover, written out by hand.
std::string contract(std::string_view account, std::string_view method, std::string_view path,
                     std::string_view digest) {
  // The members stand in alphabetical order without spaces, and ts is the fixture clock's time in
  // whole seconds. Changing clock_ means changing this text and the bodies expected below.
  return std::string(R"({"account_id":")") + std::string(account) + R"(","body_sha256":")" + std::string(digest) +
         R"(","method":")" + std::string(method) + R"(","path":")" + std::string(path) +
         R"(","ts":1700000000,"v":1})";
}

class RelayRequestForms : public ::testing::Test {
 protected:
  // The cache belongs to the process, so a credential left by another test would answer the shared
  // read without a request. It is cleared on the way out as well, for the tests that follow.
  RelayRequestForms() { process_turn_credential_cache().clear(); }
  ~RelayRequestForms() override { process_turn_credential_cache().clear(); }

  std::shared_ptr<ServerApiCredentials> client(std::optional<std::string> account) {
    ServerApiCredentials::Fields f;
    f.api_base_url = "https://api.example";
    f.device_id = device_id_;
    f.account_id = std::move(account);
    f.device_public = key_.public_key;
    // Cloned because the client takes its seed over by move, while key_ must serve for further
    // clients.
    f.signing_seed = key_.seed.clone();
    return ServerApiCredentials::create(std::move(f), clock_, [this]() -> Result<std::shared_ptr<platform::HttpClient>> {
      return http_;
    });
  }

  // The order of these members matters: device_id_ is computed from key_, which must be
  // initialised before it.
  crypto::Ed25519KeyPair key_ = crypto::generate_ed25519_keypair();
  std::string device_id_ = identity::key_id_hex(key_.public_key);
  // The 123 ms on top show that the timestamp is cut to whole seconds: 1700000000123 ms is signed
  // as 1700000000.
  qv::testing::ManualClock clock_{1'700'000'000'123};
  std::shared_ptr<ScriptedHttpClient> http_ = std::make_shared<ScriptedHttpClient>();
  // The low bytes check that leading zeros are kept (0x01 gives "01"), and 0xab and 0xff that the
  // letters are lower case.
  const TransferKey transfer_{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0xab, 0xff};
  const std::string transfer_text_ = "000102030405060708090a0b0c0dabff";
};

TEST_F(RelayRequestForms, TransferKeyText) { EXPECT_EQ(transfer_key_text(transfer_), transfer_text_); }

TEST_F(RelayRequestForms, MintOfAnAccountsDeviceIsSignedInItsBody) {
  http_->answer(ScriptedHttpClient::reply(200, std::string(kCredential)));
  EXPECT_EQ(client("acct")->mint_blocking(transfer_, 5).kind, RelayMintOutcome::Kind::Minted);
  const auto req = http_->last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://api.example/api/v1/turn/credentials");
  EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
  // With an account the proof travels in the body, so none of the signing headers may appear.
  for (std::string_view h : {"X-Device-ID", "X-Timestamp", "X-Signature", "X-Device-Pubkey"}) {
    EXPECT_EQ(header_of(req, h), "<none>") << h;
  }
  const auto body = nlohmann::json::parse(*req.body);
  // The signature is taken from the reply's request body first, because the key pair is new in
  // each run and the value can't be written down beforehand.
  const std::string sig = body.at("sig").get<std::string>();
  // Exactly these members, in this order.
  EXPECT_EQ(*req.body, R"({"bytes":5,"device_id":")" + device_id_ + R"(","sig":")" + sig + R"(","transfer":")" +
                           transfer_text_ + R"(","ts":1700000000})");
  // The digest covers the body as it was before "sig" was added, but with "device_id" and "ts"
  // already in it.
  const std::string digest = sha256_hex(R"({"bytes":5,"device_id":")" + device_id_ + R"(","transfer":")" +
                                        transfer_text_ + R"(","ts":1700000000})");
  EXPECT_TRUE(verifies(key_.public_key, contract("acct", "POST", "/api/v1/turn/credentials", digest), sig));
}

TEST_F(RelayRequestForms, MintWithoutAnAccountIsSignedInItsHeaders) {
  // 201 instead of 200 shows that other success statuses mint as well.
  http_->answer(ScriptedHttpClient::reply(201, std::string(kCredential)));
  EXPECT_EQ(client(std::nullopt)->mint_blocking(transfer_, 5).kind, RelayMintOutcome::Kind::Minted);
  const auto req = http_->last();
  const std::string body = R"({"bytes":5,"transfer":")" + transfer_text_ + R"("})";
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(header_of(req, "X-Device-ID"), device_id_);
  EXPECT_EQ(header_of(req, "X-Timestamp"), "1700000000");
  EXPECT_EQ(header_of(req, "X-Device-Pubkey"), crypto::base64_encode(key_.public_key));
  // A 32-byte key takes 11 groups of 4 base64 characters, padding included: 44.
  EXPECT_EQ(header_of(req, "X-Device-Pubkey").size(), 44u);
  EXPECT_TRUE(verifies(key_.public_key, contract(device_id_, "POST", "/api/v1/turn/credentials", sha256_hex(body)),
                       header_of(req, "X-Signature")));
}

TEST_F(RelayRequestForms, SharedReadAndReleaseAreHeaderSigned) {
  for (std::optional<std::string> account : {std::optional<std::string>("acct"), std::optional<std::string>()}) {
    SCOPED_TRACE(account.value_or("no account"));
    // Each pass needs an empty cache, or the mint could end as Shared without sending the GET
    // inspected below.
    process_turn_credential_cache().clear();
    const std::string signer = account.value_or(device_id_);
    const std::string pubkey = account ? "<none>" : crypto::base64_encode(key_.public_key);
    auto c = client(account);

    // The 404 turns the mint into a shared read, so the last request recorded is the GET and not
    // the POST.
    http_->answer(ScriptedHttpClient::reply(404, R"({"error":{"code":"not_found","msg":"m"}})"));
    EXPECT_EQ(c->mint_blocking(transfer_, 5).kind, RelayMintOutcome::Kind::Shared);
    auto req = http_->last();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.url, "https://api.example/api/v1/turn/credentials");
    EXPECT_FALSE(req.body.has_value());
    EXPECT_EQ(header_of(req, "X-Device-Pubkey"), pubkey);
    EXPECT_TRUE(verifies(key_.public_key, contract(signer, "GET", "/api/v1/turn/credentials", ""),
                         header_of(req, "X-Signature")));

    http_->answer(ScriptedHttpClient::reply(204, ""));
    EXPECT_TRUE(c->release_blocking(transfer_text_).has_value());
    req = http_->last();
    // The signed path includes the credential id; a signature over the bare credentials path would
    // not verify.
    const std::string path = "/api/v1/turn/credentials/" + transfer_text_;
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.url, "https://api.example" + path);
    EXPECT_FALSE(req.body.has_value());
    EXPECT_EQ(header_of(req, "X-Device-ID"), device_id_);
    EXPECT_EQ(header_of(req, "X-Device-Pubkey"), pubkey);
    EXPECT_TRUE(verifies(key_.public_key, contract(signer, "DELETE", path, ""), header_of(req, "X-Signature")));
  }
}

}  // namespace
}  // namespace qv::wires
