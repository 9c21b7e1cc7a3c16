// TURN credential mint and release against the project's test account server.
#include "core/wires/server_signal/server_api_credentials.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/random.h"
#include "core/identity/state/provisioning.h"
#include "core/platform/http/http_client_pool.h"
#include "core/wires/server_api/server_test_account_internal.h"
#include "core/wires/server_signal/relay_credential_slot.h"
#include "core/wires/server_signal/turn_credential_cache.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace qv::wires {
namespace {

using Kind = RelayMintOutcome::Kind;
using qv::wires::testing::TestAccount;
using qv::wires::testing::TestDevice;

// The dash is written as its three UTF-8 bytes; the tests compare the logged message with this
// text exactly.
constexpr std::string_view kReleaseWarning = "relay release failed \xE2\x80\x94 the hold ends at its credential's expiry";
constexpr std::string_view kMintRefused = "relay mint refused \xE2\x80\x94 this negotiation runs direct-only";

// Runs relay clients against a test account server started for each test. A test either lets the
// server answer for itself or uses inject() to set the answer, then reads the server's request
// list or TURN records to see what arrived.
class RelayCredentialsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credential cache belongs to the process, so a shared credential kept by one test could
    // otherwise answer a mint in the next.
    process_turn_credential_cache().clear();
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }
  void TearDown() override { process_turn_credential_cache().clear(); }

  // The relay client of an account's device (provisioned on the server) or of
  // a device without an account.
  std::shared_ptr<ServerApiCredentials> client_for(const TestDevice& device, std::optional<std::string> account,
                                                   const Clock& clock = system_clock()) const {
    ServerApiCredentials::Fields f;
    f.api_base_url = server_->base_url();
    f.device_id = device.id;
    f.account_id = std::move(account);
    f.device_public = device.key.public_key;
    // Cloned, so the test device keeps its own seed and can be used for further clients.
    f.signing_seed = device.key.seed.clone();
    return ServerApiCredentials::create(std::move(f), clock);
  }
  std::shared_ptr<ServerApiCredentials> account_client() {
    auto api = build_http_server_api(server_->base_url());
    EXPECT_TRUE(api.has_value());
    // The account and its device are registered before the client is handed out. EXPECT is used
    // because this function returns a value, which the ASSERT macros do not allow.
    EXPECT_TRUE(qv::wires::testing::provision(**api, account_));
    return client_for(account_.device, account_.id);
  }

  nlohmann::json requests() const {
    auto r = server_->requests();
    EXPECT_TRUE(r.has_value()) << r.error();
    // A failed read is recorded as a test failure and yields an empty array, so callers can still
    // loop over the result.
    return r ? *r : nlohmann::json::array();
  }
  std::size_t count_requests(std::string_view method, std::string_view path_prefix) const {
    std::size_t n = 0;
    for (const auto& r : requests()) {
      // The comparison adds 1 or 0. An empty prefix matches every path, which counts all requests
      // of the method.
      n += r.at("method") == method && r.at("path").get<std::string>().starts_with(path_prefix);
    }
    return n;
  }
  void inject(std::string_view method, int status, nlohmann::json body, int times = 1) const {
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(server_->inject({{"method", method}, {"path", "/api/v1/turn/credentials"}, {"status", status},
                                 {"body", std::move(body)}, {"times", times}}));
  }

  std::unique_ptr<qv::testing::TestAccountServer> server_;
  TestAccount account_;
};

TEST_F(RelayCredentialsNet, MintAndReleaseWithAndWithoutAccount) {
  // Has a fresh key and is never registered on the server, yet its mint and release must succeed
  // too.
  const TestDevice loner;
  struct Case {
    const char* name;
    std::shared_ptr<ServerApiCredentials> client;
    // Held as JSON so that a device without an account can expect null in the server's record.
    nlohmann::json account;
    std::string device;
  };
  const Case cases[] = {
      {"device of an account", account_client(), account_.id, account_.device.id},
      {"device without an account", client_for(loner, std::nullopt), nullptr, loner.id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each case, so the records of the two cases cannot be mistaken for each other.
    const auto key = crypto::random_array<16>();
    const std::string transfer = transfer_key_text(key);
    const RelayMintOutcome minted = c.client->mint_blocking(key, 5'000'000);
    ASSERT_EQ(minted.kind, Kind::Minted);
    ASSERT_TRUE(minted.credential.has_value());
    EXPECT_EQ(minted.credential->uris, std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"});
    EXPECT_GT(minted.credential->ttl_secs, 0u);

    auto turn = server_->get_json("/_test/turn");
    ASSERT_TRUE(turn.has_value()) << turn.error();
    // Refers into `turn`, so it must not be used once `turn` is assigned again after the release.
    const auto& last = turn->at("minted").back();
    EXPECT_EQ(last.at("transfer"), transfer);
    EXPECT_EQ(last.at("device_id"), c.device);
    EXPECT_EQ(last.at("account"), c.account);

    // The release names the credential by the text form of the key that the mint took as bytes.
    ASSERT_TRUE(c.client->release_blocking(transfer).has_value());
    turn = server_->get_json("/_test/turn");
    ASSERT_TRUE(turn.has_value()) << turn.error();
    EXPECT_EQ(turn->at("released").back().at("transfer"), transfer);
    EXPECT_EQ(turn->at("released").back().at("device_id"), c.device);
  }
}

TEST_F(RelayCredentialsNet, ReleaseAnswered404LogsAndCompletes) {
  const auto client = account_client();
  // Started after the account is set up, so logging from that step is not captured.
  qv::testing::LogCapture logs;
  // Never minted (or already lapsed): the server answers 404.
  const auto released = client->release_blocking(transfer_key_text(crypto::random_array<16>()));
  ASSERT_FALSE(released.has_value());
  // The failure reaches the caller with the status in its text, besides being logged as a warning.
  EXPECT_EQ(released.error(), QvError(ErrorKind::Transport, "turn release http 404"));
  ASSERT_EQ(logs.count(kReleaseWarning), 1u);
  for (const auto& e : logs.events()) {
    // Other events may have been captured as well; the level, target and fields are checked for
    // the warning alone.
    if (e.message != kReleaseWarning) continue;
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "qv::wire::webrtc");
    EXPECT_EQ(e.fields, " err=transport error: turn release http 404");
  }
}

TEST_F(RelayCredentialsNet, UnsafeIdsAreRefusedBeforeAnythingIsSent) {
  const auto client = account_client();
  // One character over the longest accepted id; 128 characters pass below.
  const std::string long_id(129, 'a');
  // The list covers path separators, a parent step, the empty id, a query, a percent escape, a
  // space, a non-ASCII letter and the overlong id.
  for (std::string_view id : std::initializer_list<std::string_view>{"a/b", "..", "", "x?y=1", "%2F", "a b", "\xc3\xa9",
                                                                      long_id}) {
    SCOPED_TRACE(id);
    const auto r = client->release_blocking(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
  }
  // The empty prefix makes this a count of every DELETE, whatever its path.
  EXPECT_EQ(count_requests("DELETE", ""), 0u);
  EXPECT_TRUE(is_valid_relay_credential_id(std::string(128, 'Z')));
  EXPECT_TRUE(is_valid_relay_credential_id("a-b_C9"));
}

TEST_F(RelayCredentialsNet, FailedClientBuildIsTriedAgainOnTheNextCall) {
  const auto client = account_client();
  qv::testing::TempDir dir;
  qv::testing::LogCapture logs;
  // Taken after the account requests, so an equal count later shows that neither failed call
  // reached the server.
  const std::size_t before = requests().size();

  // The file does not exist, so building the HTTP client fails before a connection is tried.
  platform::set_http_extra_ca_file(dir / "missing.pem");
  const auto release = client->release_blocking(transfer_key_text(crypto::random_array<16>()));
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().kind, ErrorKind::Transport);
  EXPECT_TRUE(release.error().text.starts_with("build http client: extra CA file ")) << release.error().text;
  // The release warning stands for a release the server did not accept; a failed build is just
  // returned as an error. The mint below has no error to return, so it logs its own message and
  // answers Refused.
  EXPECT_EQ(logs.count(kReleaseWarning), 0u);
  EXPECT_EQ(client->mint_blocking(crypto::random_array<16>(), 1).kind, Kind::Refused);
  EXPECT_EQ(logs.count("relay mint: no http client"), 1u);
  EXPECT_EQ(requests().size(), before);

  platform::set_http_extra_ca_file(server_->ca_file());
  // The same client object now succeeds, which shows that the earlier build failure was not
  // remembered.
  EXPECT_EQ(client->mint_blocking(crypto::random_array<16>(), 1).kind, Kind::Minted);
}

TEST_F(RelayCredentialsNet, MintRefusals) {
  const auto client = account_client();
  struct Case {
    const char* name;
    int status;
    nlohmann::json body;
    Kind kind;
    std::string logged_code;  // "-": nothing logged
  };
  // Status 429 alone does not mean OverQuota: the code has to be quota_bandwidth, and another code
  // or none gives Refused. The last case has status 200 but an unknown member, so the credential
  // is refused and the decode message is logged in place of a code.
  const Case cases[] = {
      {"bandwidth quota", 429, {{"error", {{"code", "quota_bandwidth"}, {"msg", "m"}}}}, Kind::OverQuota, "-"},
      {"other 429", 429, {{"error", {{"code", "rate_limited"}, {"msg", "m"}}}}, Kind::Refused, "rate_limited"},
      {"429 without a code", 429, nlohmann::json::object(), Kind::Refused, ""},
      {"server fault", 500, {{"error", {{"code", "internal"}, {"msg", "m"}}}}, Kind::Refused, "internal"},
      {"undecodable credential", 200,
       {{"username", "u"}, {"password", "p"}, {"ttl_secs", 60}, {"uris", nlohmann::json::array()}, {"realm", "r"}},
       Kind::Refused, "decode: unknown member \"realm\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Injected once for the single mint of this case, so no answer is left over for the next one.
    inject("POST", c.status, c.body);
    // A new capture for each case, so the counts start from zero.
    qv::testing::LogCapture logs;
    EXPECT_EQ(client->mint_blocking(crypto::random_array<16>(), 1).kind, c.kind);
    if (c.logged_code == "-") {
      EXPECT_EQ(logs.count(kMintRefused), 0u);
      continue;
    }
    ASSERT_EQ(logs.count(kMintRefused), 1u);
    for (const auto& e : logs.events()) {
      // For the 429 without a code the expected text is " status=429 code=", with nothing after
      // the last sign.
      if (e.message == kMintRefused) EXPECT_EQ(e.fields, fmt::format(" status={} code={}", c.status, c.logged_code));
    }
  }
}

TEST_F(RelayCredentialsNet, SharedCredentialIsKeptForItsLifetime) {
  // Starts at the present time and then moves by advance() alone, so the five-second lifetime can
  // be stepped through without waiting.
  qv::testing::ManualClock clock(core_unix_now_ms());
  const auto client = client_for(account_.device, std::nullopt, clock);
  const nlohmann::json shared = {
      {"username", "shared"}, {"password", "pw"}, {"ttl_secs", 5}, {"uris", {"turn:127.0.0.1:3478"}}, {"mode", "secret"}};
  // Three POST refusals for the three mints that follow, but two GET answers, because the second
  // mint is served from the cache.
  inject("POST", 404, {{"error", {{"code", "not_found"}, {"msg", "old server"}}}}, 3);
  inject("GET", 200, shared, 2);

  const RelayMintOutcome first = client->mint_blocking(crypto::random_array<16>(), 1);
  ASSERT_EQ(first.kind, Kind::Shared);
  ASSERT_TRUE(first.credential.has_value());
  EXPECT_EQ(first.credential->username, "shared");
  EXPECT_EQ(first.credential->mode, TurnAuthMode::SharedSecret);
  EXPECT_EQ(count_requests("GET", "/api/v1/turn/credentials"), 1u);

  clock.advance(4'000);  // a second before it lapses: served from the cache
  // Comparing the whole outcome shows that the cached credential is the one first read, not merely
  // one of the same kind.
  EXPECT_EQ(client->mint_blocking(crypto::random_array<16>(), 1), first);
  EXPECT_EQ(count_requests("GET", "/api/v1/turn/credentials"), 1u);

  // 4,000 + 1,000 ms is exactly the lifetime of 5 s: a credential counts as lapsed at that moment,
  // not after it.
  clock.advance(1'000);  // lapsed: asked again
  EXPECT_EQ(client->mint_blocking(crypto::random_array<16>(), 1).kind, Kind::Shared);
  EXPECT_EQ(count_requests("GET", "/api/v1/turn/credentials"), 2u);
  // The cache saves the GET and not the POST: each mint asks for its own credential first and
  // turns to the shared one after the refusal.
  EXPECT_EQ(count_requests("POST", "/api/v1/turn/credentials"), 3u);

  // A failed shared read is Shared without a credential, and not cached.
  process_turn_credential_cache().clear();
  // A 405 leads to the shared read just as a 404 does. With the cache emptied, that read goes to
  // the server and meets the 503.
  inject("POST", 405, nlohmann::json::object());
  inject("GET", 503, nlohmann::json::object());
  EXPECT_EQ(client->mint_blocking(crypto::random_array<16>(), 1), (RelayMintOutcome{Kind::Shared, std::nullopt}));
  EXPECT_FALSE(process_turn_credential_cache().fresh(unix_now_secs()).has_value());
}

// Takes the client from a slot filled by server_api_credentials and runs its asynchronous
// operations on the bound runtime, where the other tests use the blocking calls.
TEST_F(RelayCredentialsNet, SlotClientRunsOnTheCoreRuntime) {
  qv::testing::TempDir dir;
  auto host = std::make_shared<qv::testing::FakeHostKeyStore>();
  // The fake must be in place before the key store is opened.
  qv::testing::ScopedHostKeyStore scoped(host);
  auto keystore = identity::open_keystore(dir.path());
  ASSERT_TRUE(keystore.has_value());
  ASSERT_TRUE(identity::ensure_nearby_identity(**keystore).has_value());
  // Left empty, so the client is built without an account id.
  identity::IdentitySlot identity;
  auto runtime = SafeRuntime::create();
  ASSERT_TRUE(runtime.has_value());

  RelayCredentialSlot slot;
  const std::string signal_url = fmt::format("wss://127.0.0.1:{}/ws", server_->port());
  server_api_credentials(signal_url, **keystore, identity, **runtime, slot);
  auto binding = slot.get();
  ASSERT_TRUE(binding.has_value());
  EXPECT_FALSE(binding->minter->has_account_id());
  // The runtime is reached through the binding's handle, as a user of the slot would do it, not
  // through the local variable.
  auto rt = binding->runtime.runtime();
  ASSERT_TRUE(rt.has_value()) << rt.error().text;

  const auto key = crypto::random_array<16>();
  // Two results in one: the outer Result is checked first, and the kind inside it says what the
  // mint gave.
  const Result<RelayMintOutcome> minted = (*rt)->block_on(binding->minter->mint_relay_credential(key, 1'000));
  ASSERT_TRUE(minted.has_value()) << minted.error().text;
  EXPECT_EQ(minted->kind, Kind::Minted);
  // Uses the text form of the same key, so it releases the credential minted just above.
  const Status released = (*rt)->block_on(binding->minter->release_relay_credential(transfer_key_text(key)));
  EXPECT_TRUE(released.has_value()) << released.error().text;
}

}  // namespace
}  // namespace qv::wires
