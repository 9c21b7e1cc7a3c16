/*
 * Drives a SelfHealingServerApi over a scripted stub client and checks what reaches the server,
 * what the caller gets back and what state is left behind. One test walks a table that gives every
 * operation its call kind and tries each one offline, online and with revoked answers. Another
 * fixes how errors are classed. The rest use api_list_friends as the sample healing operation to
 * check when a heal runs, when it is held back and what is logged. The fixture owns the stub, the
 * heal and contact clocks, the revocation recorder and a manual clock, so wrappers built in one
 * test share them and times can be compared exactly.
 */
#include "core/session/account_link/self_healing_server_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "core/domain/crypto/ed25519.h"
#include "core/platform/net_cost/net_cost.h"
#include "core/session/account_link/stub_server_api_internal.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace qv::accounts {
namespace {

using wires::ServerApiError;
using wires::ServerApiErrorKind;
using Json = nlohmann::json;
using Sig = HeaderSignature;

// Drops the value of a Result and keeps just success or the error, so that operations with
// different return types fit the one signature in OpRow. A Status passes through the same way.
template <class R>
wires::ApiStatus status_of(const R& r) {
  if (r) return {};
  return wires::api_fail(r.error());
}

// The name must match the one the stub records for the operation, because the kind test looks up
// its request count by it.
struct OpRow {
  const char* name;
  CallKind kind;
  std::function<wires::ApiStatus(const ServerApi&)> call;
};

// Every operation of the interface, in its order, with the kind it runs as.
const std::vector<OpRow>& all_ops() {
  // Built once, on first use. The arguments are bare placeholders: the stub answers from its
  // script, so what counts is which operation was called and the kind beside it. The kind column
  // is the expectation, written out by hand rather than read from the wrapper.
  static const std::vector<OpRow> rows = {
    {"api_create_account", CallKind::Gated, [](const ServerApi& a) { return status_of(a.api_create_account("x")); }},
    {"api_register_device", CallKind::Gated, [](const ServerApi& a) { return status_of(a.api_register_device("x", DeviceCert{})); }},
    {"api_get_roster", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_get_roster("x", Sig{})); }},
    {"api_revoke_device", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_revoke_device("x", "x", Revocation{})); }},
    {"api_post_key_chain", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_post_key_chain("x", Json::object())); }},
    {"api_request_verify_otp", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_request_verify_otp("x")); }},
    {"api_verify_otp", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_verify_otp("x", "x", "x", "x")); }},
    {"api_resolve_handle", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_resolve_handle("x", Sig{})); }},
    {"api_request_delete_account_otp", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_request_delete_account_otp("x", "x", "x")); }},
    {"api_delete_account", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_delete_account("x", Json::object())); }},
    {"api_set_primary_handle", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_set_primary_handle("x", "x", 0, "x", "x")); }},
    {"api_request_change_primary_otp", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_request_change_primary_otp("x", "x", "x")); }},
    {"api_request_remove_handle_otp", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_request_remove_handle_otp("x", "x", "x")); }},
    {"api_remove_handle", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_remove_handle("x", "x", "x", "x")); }},
    {"api_put_sync_fields", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_put_sync_fields("x", "x", "x", {})); }},
    {"api_get_sync_fields", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_get_sync_fields("x", Sig{})); }},
    {"api_create_mailbox_item", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_create_mailbox_item(Json::object())); }},
    {"api_put_mailbox_block", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_put_mailbox_block("x", 0, Sig{}, "x")); }},
    {"api_finalize_mailbox_item", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_finalize_mailbox_item("x", Json::object())); }},
    {"api_list_mailbox", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_list_mailbox(Sig{})); }},
    {"api_get_mailbox_block", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_get_mailbox_block("x", 0, Sig{})); }},
    {"api_complete_mailbox_item", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_complete_mailbox_item("x", Json::object(), 0)); }},
    {"api_claim_username", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_claim_username("x", "x", "x")); }},
    {"api_send_friend_request", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_send_friend_request(Json::object())); }},
    {"api_list_friend_requests", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_list_friend_requests(Sig{})); }},
    {"api_respond_friend_request", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_respond_friend_request(Json::object())); }},
    {"api_list_friends", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_list_friends(Sig{})); }},
    {"api_remove_friend", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_remove_friend("x", Sig{})); }},
    {"api_block_account", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_block_account(Json::object())); }},
    {"api_unblock_account", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_unblock_account("x", Sig{})); }},
    {"api_get_friend_keys", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_get_friend_keys("x", Sig{})); }},
    {"api_put_device_acl", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_put_device_acl("x", Json::object())); }},
    {"api_get_device_acl", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_get_device_acl("x", Sig{})); }},
    {"api_list_groups", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_list_groups(Sig{})); }},
    {"api_create_group", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_create_group(Json::object())); }},
    {"api_update_group", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_update_group("x", Json::object())); }},
    {"api_delete_group", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_delete_group("x", Sig{})); }},
    {"api_add_group_member", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_add_group_member("x", Json::object())); }},
    {"api_remove_group_member", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_remove_group_member("x", "x", Sig{})); }},
    {"presence_ping", CallKind::Healing, [](const ServerApi& a) { return status_of(a.presence_ping(Json::object())); }},
    {"api_create_transfer_offer", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_create_transfer_offer(Json::object())); }},
    {"api_transfer_offer_status", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_transfer_offer_status("x", Sig{})); }},
    {"api_respond_transfer_offer", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_respond_transfer_offer("x", Json::object())); }},
    {"api_cancel_transfer_offer", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_cancel_transfer_offer("x", Sig{})); }},
    {"api_register_push", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_register_push(Json::object())); }},
    {"api_unregister_push", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_unregister_push(Json::object())); }},
    {"api_push_wake", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_push_wake(Json::object())); }},
    {"api_create_share", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_create_share(Json::object())); }},
    {"api_put_share_blob", CallKind::Noted, [](const ServerApi& a) { return status_of(a.api_put_share_blob("x", 0, Sig{}, platform::body_stream_of("x"))); }},
    {"api_complete_share", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_complete_share("x", Json::object())); }},
    {"api_delete_share", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_delete_share("x", Sig{})); }},
    {"api_request_recovery_otp", CallKind::Direct, [](const ServerApi& a) { return status_of(a.api_request_recovery_otp("x")); }},
    {"api_request_reset_otp", CallKind::Direct, [](const ServerApi& a) { return status_of(a.api_request_reset_otp("x")); }},
    {"api_reset_account", CallKind::Direct, [](const ServerApi& a) { return status_of(a.api_reset_account(Json::object())); }},
    {"api_put_recovery_escrow", CallKind::Healing, [](const ServerApi& a) { return status_of(a.api_put_recovery_escrow(Json::object())); }},
    {"api_fetch_recovery_escrow", CallKind::Direct, [](const ServerApi& a) { return status_of(a.api_fetch_recovery_escrow("x", "x")); }},
    {"fetch_client_policy", CallKind::GateOnly, [](const ServerApi& a) { return status_of(a.fetch_client_policy()); }},  };
  return rows;
}

// Records each report with the generation it carried. Unlike the contract of the interface, it
// filters nothing and never sets the mark itself, so a doubled report would show up as a second
// entry.
class CountingRevocation final : public RevocationContext {
 public:
  bool marked_revoked() const override { return marked; }
  void on_device_revoked(std::uint64_t generation) override { reports.push_back(generation); }
  bool marked = false;
  std::vector<std::uint64_t> reports;
};

// Reports one unchanging network cost. The kind test passes 3, which the gate takes as having no
// route to the internet.
class FixedCost final : public platform::NetCostProvider {
 public:
  explicit FixedCost(std::uint8_t c) : cost(c) {}
  std::uint8_t current_cost() override { return cost; }
  std::uint8_t cost;
};

// Credentials complete enough for a heal to register the device. The key pairs are new on each
// call, so two wrappers built with credentials do not share keys, and the account id is a fixed
// string of 64 characters that is not derived from the account key.
DeviceCredentials test_credentials() {
  DeviceCredentials c;
  const auto account = crypto::generate_ed25519_keypair();
  const auto device = crypto::generate_ed25519_keypair();
  c.account_id = std::string(64, 'a');
  c.name = "Desk";
  c.device_type = "desktop";
  c.account_seed = account.seed.clone();
  c.account_public = account.public_key;
  c.device_seed = device.seed.clone();
  c.device_public = device.public_key;
  c.enrolled_at_secs = 1'700'000'000;
  c.account_id_file_present = true;  // the heal goes straight to the certificate
  return c;
}

// The one error that starts a heal: both the kind and the exact text have to match.
const ServerApiError kUnknownDevice = ServerApiError::of(ServerApiErrorKind::AuthFailed, "unknown device");

// GoogleTest builds a new fixture for each test, so heal and contact clocks, reports and scripts
// do not carry over from one test to the next.
class SelfHealing : public ::testing::Test {
 protected:
  // The cost provider is registered globally, outside the fixture. A failed ASSERT can leave the
  // kind test while the device still counts as offline, and without this reset the tests after it
  // would run offline too.
  void TearDown() override { platform::register_net_cost_provider(nullptr); }

  // Each call makes a separate wrapper, but all of them share the stub, the clocks and the
  // revocation recorder. Passing false leaves the credentials empty, which turns healing off.
  std::shared_ptr<SelfHealingServerApi> wrapper(bool with_credentials = true) {
    SelfHealingParts p;
    p.http = stub;
    if (with_credentials) p.credentials = test_credentials();
    p.times = times;
    p.revocation = revocation;
    // An arbitrary generation that the kind test expects to find again in the revocation reports.
    p.wipe_generation = 7;
    // A plain pointer into the fixture, so a wrapper must not be used after its test has ended.
    p.clock = &clock;
    p.heal_interval_secs = 30;
    return std::make_shared<SelfHealingServerApi>(std::move(p));
  }
  // Cuts milliseconds to whole seconds just as the wrapper does, so 1,999 ms gives 1 in both and
  // the clocks can be compared for equality.
  std::int64_t now() const { return static_cast<std::int64_t>(clock.unix_ms() / 1000); }

  std::shared_ptr<testing::StubServerApi> stub = std::make_shared<testing::StubServerApi>();
  std::shared_ptr<AccountLiveTimes> times = std::make_shared<AccountLiveTimes>();
  std::shared_ptr<CountingRevocation> revocation = std::make_shared<CountingRevocation>();
  qv::testing::ManualClock clock;
};

// These two helpers restate the meaning of the kinds: Healing and Gated get both the gate and the
// note, GateOnly just the gate, Noted just the note, and Direct neither.
bool gated(CallKind k) { return k == CallKind::Healing || k == CallKind::Gated || k == CallKind::GateOnly; }
bool noted(CallKind k) { return k == CallKind::Healing || k == CallKind::Gated || k == CallKind::Noted; }

TEST_F(SelfHealing, EveryOperationRunsAsItsKind) {
  // Catches a row lost from the table. An operation added to the interface needs its own row and a
  // higher count here.
  ASSERT_EQ(all_ops().size(), 57u);
  auto api = wrapper();
  for (const auto& op : all_ops()) {
    SCOPED_TRACE(op.name);
    // Offline: the gated kinds end at once without a request; the contact clock keeps its value.
    platform::register_net_cost_provider(std::make_shared<FixedCost>(3));
    // Starts the record afresh, so the count below covers the offline call alone.
    stub->clear();
    // 5 is a marker: finding it again means the call left the contact clock alone.
    times->last_server_contact_secs = 5;
    auto offline = op.call(*api);
    // An ungated operation is still sent while offline, so the stub must see it exactly once.
    EXPECT_EQ(stub->count(op.name), gated(op.kind) ? 0 : 1);
    if (gated(op.kind)) {
      // Has to be an ASSERT, since the next check reads the error and a success has none.
      ASSERT_FALSE(offline.has_value());
      EXPECT_EQ(wires::server_api_error_text(offline.error()),
                "server transport error: offline: this device reports no route to the internet");
    }
    // The condition holds for Noted alone, here api_put_share_blob: it skips the gate, reaches the
    // stub and its success is noted. Healing and Gated calls stop at the gate, and being stopped
    // there must not count as contact. Direct calls get through but are not noted.
    EXPECT_EQ(times->last_server_contact_secs.load(), noted(op.kind) && !gated(op.kind) ? now() : 5);

    // Online: a success sets the contact clock only where the outcome is noted.
    platform::register_net_cost_provider(nullptr);
    // Set again because the offline call of a Noted operation has just moved the clock.
    times->last_server_contact_secs = 5;
    EXPECT_TRUE(op.call(*api).has_value());
    // GateOnly and Direct operations succeed here as well, yet the marker must stay at 5.
    EXPECT_EQ(times->last_server_contact_secs.load(), noted(op.kind) ? now() : 5);

    // A revoked answer, and a reset account, reach the revocation path where the outcome is noted.
    for (const auto& revoked : {ServerApiError::of(ServerApiErrorKind::DeviceRevoked, "device revoked"),
                                ServerApiError::server(409, "account_reset", "reset", {})}) {
      // Cleared for each of the two answers, so that each has to produce its own single report.
      revocation->reports.clear();
      stub->script = [&](std::string_view, int) { return std::optional(revoked); };
      EXPECT_FALSE(op.call(*api).has_value());
      // Exactly one 7 is expected: the wrapper passes on the generation it was built with, and
      // reports once per failed call.
      EXPECT_EQ(revocation->reports, noted(op.kind) ? std::vector<std::uint64_t>{7} : std::vector<std::uint64_t>{});
    }
    // The script refers to the loop variable above, which is gone by now. The next operation also
    // needs plain successes for its offline and online calls.
    stub->script = nullptr;
  }
}

TEST_F(SelfHealing, ClassifiesEveryKindAndCode) {
  using C = ServerErrorClass;
  using K = ServerApiErrorKind;
  // For these kinds the text plays no part in the class. AuthFailed with the text "x" is still
  // classed Heal, although it would not start a heal: the class and the decision to re-register
  // are separate.
  const std::pair<K, C> kinds[] = {
      {K::AuthFailed, C::Heal},        {K::ClockSkew, C::Heal},       {K::EscrowStaleVersion, C::Heal},
      {K::Transport, C::Backoff},      {K::RateLimited, C::Backoff},  {K::QuotaBandwidth, C::Backoff},
      {K::ItemNotReady, C::Backoff},   {K::OfferQuota, C::Backoff},   {K::Decode, C::Terminal},
      {K::CertInvalid, C::Terminal},   {K::DeviceRevoked, C::Terminal}, {K::OtpBadCode, C::Terminal},
      {K::UnknownAccount, C::Terminal}, {K::FriendNotFound, C::Terminal}, {K::BadRequest, C::Terminal},
  };
  for (auto [kind, cls] : kinds) {
    SCOPED_TRACE(wires::server_api_error_kind_name(kind));
    EXPECT_EQ(classify_server_error(ServerApiError::of(kind, "x")), cls);
  }
  // A known code wins over the status: 503 with "bad_frame" is Terminal, though a bare 503 is
  // Backoff. An unknown or empty code falls back to the status, where 408, 429 and 500 to 599 mean
  // Backoff and the other statuses tried, such as 499 and 600, mean Terminal. Codes are
  // case-sensitive, so "Bad_Frame" counts as unknown and 503 decides.
  const struct {
    std::uint16_t status;
    const char* code;
    C cls;
  } codes[] = {
      {401, "auth_failed", C::Heal},       {401, "bad_signature", C::Heal},    {403, "not_registered", C::Heal},
      {409, "stale_version", C::Heal},     {409, "upload_stalled", C::Heal},   {400, "otp_attempts_exceeded", C::Backoff},
      {400, "rate_limited", C::Backoff},   {500, "write_failed", C::Backoff},  {503, "bad_frame", C::Terminal},
      {500, "account_reset", C::Terminal}, {429, "sync_field_limit", C::Terminal}, {503, "", C::Backoff},
      {408, "nope", C::Backoff},           {429, "nope", C::Backoff},          {599, "nope", C::Backoff},
      {404, "nope", C::Terminal},          {409, "", C::Terminal},             {600, "nope", C::Terminal},
      {499, "nope", C::Terminal},          {503, "Bad_Frame", C::Backoff},
  };
  for (const auto& row : codes) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.code);
    EXPECT_EQ(classify_server_error(ServerApiError::server(row.status, row.code, "m", {})), row.cls);
  }
}

TEST_F(SelfHealing, UnknownDeviceHealsOnceAndRepeatsTheCall) {
  qv::testing::LogCapture logs;
  auto api = wrapper();
  // Fails just the first api_list_friends, counting from 0. The registration, the roster fetch and
  // the repeated call get the stub's normal success.
  stub->script = [](std::string_view op, int nth) {
    return op == "api_list_friends" && nth == 0 ? std::optional(kUnknownDevice) : std::nullopt;
  };
  EXPECT_TRUE(api->api_list_friends(Sig{}).has_value());
  // The order matters: the device is registered and the roster fetched before the call is
  // repeated, and the caller sees just the result of the repeat.
  EXPECT_EQ(stub->calls(),
            (std::vector<std::string>{"api_list_friends", "api_register_device", "api_get_roster", "api_list_friends"}));
  EXPECT_EQ(times->last_heal_secs.load(), now());
  EXPECT_EQ(times->last_server_contact_secs.load(), now());
  EXPECT_EQ(logs.count("self-heal re-registered device on server"), 1u);
  // A failure that the heal made good must not appear in the log as a failed call.
  EXPECT_EQ(logs.count("server verb failed (Heal): " + wires::server_api_error_text(kUnknownDevice)), 0u);
}

TEST_F(SelfHealing, OnlyTheExactUnknownDeviceTextHeals) {
  qv::testing::LogCapture logs;
  auto api = wrapper();
  // Each entry misses the trigger in one way: a capital letter, a trailing space, or a kind other
  // than AuthFailed, even where the message itself reads "unknown device". All five are classed
  // Heal, so the class alone must not be enough to re-register.
  for (const auto& e : {ServerApiError::of(ServerApiErrorKind::AuthFailed, "Unknown device"),
                        ServerApiError::of(ServerApiErrorKind::AuthFailed, "unknown device "),
                        ServerApiError::clock_skew(1), ServerApiError::server(401, "bad_signature", "unknown device", {}),
                        ServerApiError::with_hint(ServerApiErrorKind::EscrowStaleVersion, "unknown device", {})}) {
    SCOPED_TRACE(wires::server_api_error_text(e));
    stub->clear();
    stub->script = [&](std::string_view, int) { return std::optional(e); };
    EXPECT_EQ(api->api_list_friends(Sig{}).error(), e);
    // A single entry shows that there was neither a registration nor a repeat.
    EXPECT_EQ(stub->calls(), std::vector<std::string>{"api_list_friends"});
    // The capture runs across the whole loop, but each error has its own text, so each line is
    // expected once.
    EXPECT_EQ(logs.count("server verb failed (Heal): " + wires::server_api_error_text(e)), 1u);
  }
  // Still at its starting value: an error that does not qualify must not use up the heal interval.
  EXPECT_EQ(times->last_heal_secs.load(), 0);
}

TEST_F(SelfHealing, AtMostOneHealPerInterval) {
  auto api = wrapper();
  // api_list_friends fails every time, so each call would heal again if the interval did not hold
  // it back.
  stub->script = [](std::string_view op, int) {
    return op == "api_list_friends" ? std::optional(kUnknownDevice) : std::nullopt;
  };
  // Moves the clock first, then makes one failing call. Returns the running total of
  // registrations, not the number made by this step.
  const auto heals_after = [&](std::uint64_t step_ms) {
    clock.advance(step_ms);
    EXPECT_EQ(api->api_list_friends(Sig{}).error(), kUnknownDevice);
    return stub->count("api_register_device");
  };
  EXPECT_EQ(heals_after(0), 1);       // heals, the repeat fails again: returned unchanged
  EXPECT_EQ(heals_after(0), 1);       // the same second
  EXPECT_EQ(heals_after(29'000), 1);  // 29 s after the heal
  // The bound is inclusive. With the first heal at second T, the call at T+29 is held back and the
  // one at T+30 heals, which also restarts the interval from there.
  EXPECT_EQ(heals_after(1'000), 2);   // 30 s after it
  // One hour back. The time since the last heal is now negative, which is below 30 s, so no heal
  // is due.
  clock.set_unix_ms(clock.unix_ms() - 3'600'000);  // a clock that went back holds the heal back too
  EXPECT_EQ(heals_after(0), 2);
}

// The interval counts from the attempt, not from a success, so a server that refuses the
// registration is not asked again on every failing call.
TEST_F(SelfHealing, AFailedHealHoldsTheNextOneBack) {
  qv::testing::LogCapture logs;
  auto api = wrapper();
  const auto refused = ServerApiError::server(409, "device_conflict", "no", {});
  stub->script = [&](std::string_view op, int) {
    if (op == "api_list_friends") return std::optional(kUnknownDevice);
    if (op == "api_register_device") return std::optional(refused);
    return std::optional<ServerApiError>();
  };
  // The caller gets the error of its own call, not the refusal of the registration. That refusal
  // goes to the log, and the call is then logged as failed as well.
  EXPECT_EQ(api->api_list_friends(Sig{}).error(), kUnknownDevice);
  EXPECT_EQ(logs.count("self-heal re-register failed: " + wires::server_api_error_text(refused)), 1u);
  EXPECT_EQ(logs.count("server verb failed (Heal): " + wires::server_api_error_text(kUnknownDevice)), 1u);
  // 10 s is well inside the 30 s interval, so the second failure must not register again.
  clock.advance(10'000);
  EXPECT_EQ(api->api_list_friends(Sig{}).error(), kUnknownDevice);
  EXPECT_EQ(stub->count("api_register_device"), 1);
}

TEST_F(SelfHealing, NoHealWithoutCredentialsOrOnARevokedDevice) {
  stub->script = [](std::string_view op, int) {
    return op == "api_list_friends" ? std::optional(kUnknownDevice) : std::nullopt;
  };
  // The device is not marked yet, so the missing credentials are the sole reason for not healing.
  EXPECT_FALSE(wrapper(false)->api_list_friends(Sig{}).has_value());
  revocation->marked = true;
  // This wrapper has credentials, so here it is the mark that stops the heal.
  EXPECT_FALSE(wrapper()->api_list_friends(Sig{}).has_value());
  EXPECT_EQ(stub->count("api_register_device"), 0);
  // Both refusals come before the heal clock is touched, so neither one delays a later heal.
  EXPECT_EQ(times->last_heal_secs.load(), 0);
}

// Two threads share one wrapper and fail at the same moment. The manual clock stands still, so
// whichever thread comes second finds the interval already taken.
TEST_F(SelfHealing, TwoFailuresAtOnceHealOnce) {
  auto api = wrapper();
  std::atomic<int> inside{0};
  stub->script = [](std::string_view op, int nth) {
    // Fails the first two api_list_friends calls, one per thread. The winner's repeat is the third
    // and succeeds.
    return op == "api_list_friends" && nth < 2 ? std::optional(kUnknownDevice) : std::nullopt;
  };
  // Both first calls are in flight before either fails.
  stub->during = [&](std::string_view op) {
    // fetch_add returns the value before the increment, so the first two calls see 0 and 1 and go
    // on to wait, while the repeat sees 2 and returns at once. The name is tested first, which
    // keeps the heal's own requests from being counted.
    if (op != "api_list_friends" || inside.fetch_add(1) >= 2) return;
    while (inside.load() < 2) std::this_thread::yield();
  };
  std::atomic<int> ok{0};
  // The bool adds 1 for a success and 0 for a failure.
  std::thread a([&] { ok += api->api_list_friends(Sig{}).has_value(); });
  std::thread b([&] { ok += api->api_list_friends(Sig{}).has_value(); });
  // Both threads use locals of this test by reference, so they must finish before the checks read
  // the results and the locals go away.
  a.join();
  b.join();
  EXPECT_EQ(stub->count("api_register_device"), 1);
  EXPECT_EQ(ok.load(), 1);  // the winner repeats its call; the loser returns its error
}

}  // namespace
}  // namespace qv::accounts
