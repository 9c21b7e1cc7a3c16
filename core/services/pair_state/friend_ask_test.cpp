/*
 * Drives FriendAskService through both directions of a nearby friend request, against a scripted
 * host, server and listener. The fixture collects pool jobs and delayed jobs in containers, so a
 * test decides when they run, and time moves when a test advances the clock. Incoming messages go
 * through deliver(), which hands them to the service and runs the queued work; asks and answers
 * made on this device return their result directly. Outcomes are read from the lines the host
 * recorded, the server's request list, what the listener heard and the asks still open in the
 * engine.
 */
#include "core/services/pair_state/friend_ask.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/error_code.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/services/pair_state/pair_state_test_host_internal.h"
#include "testing/log_capture.h"

namespace qv::pair_state {
namespace detail_friend_ask_test {

// Answers from its maps and records successful calls. A call told to fail returns before it is
// recorded, so an empty requested list means no friend request got through.
struct ScriptedServer final : FriendServerPort {
  // The transparent std::less<> lets find() take the string_view arguments without building a
  // string first.
  std::map<std::string, std::string, std::less<>> handles;  // handle -> account
  std::map<std::string, crypto::Ed25519PublicKey, std::less<>> chains;  // account -> key
  bool answer_fails = false;
  bool request_fails = false;
  std::vector<std::string> answered, requested;
  Result<std::string> resolve_handle_on_server(std::string_view h) override {
    auto it = handles.find(h);
    if (it == handles.end()) return fail(ErrorKind::Protocol, "no such handle");
    return it->second;
  }
  Status answer_friend_request(std::string_view a, bool) override {
    if (answer_fails) return fail(ErrorKind::Transport, "server unreachable");
    answered.emplace_back(a);
    return {};
  }
  Status request_friendship(std::string_view a) override {
    if (request_fails) return fail(ErrorKind::Transport, "server unreachable");
    requested.emplace_back(a);
    return {};
  }
  // An account with no entry fails in the same way as one with a different key. DropTable uses
  // this: acct-z has no entry, so a well-signed proof is still refused.
  bool verify_account_key_chain(std::string_view a, const crypto::Ed25519PublicKey& k) override {
    auto it = chains.find(a);
    return it != chains.end() && it->second == k;
  }
};

// The flags choose which step fails. The defaults describe a paired device with an account and a
// user name whose lines go out, so a test changes just the part it is about.
struct ScriptedAskHost final : FriendAskHost {
  std::optional<BindingToken> binding = BindingToken{5};
  bool has_account = true;
  bool has_username = true;
  bool sends = true;  // whether a line goes out
  OwnAskFields own;   // this device's, with a proof the server's chain backs
  std::set<std::string, std::less<>> known_accounts;
  std::vector<wires::FriendAsk> sent;
  std::optional<BindingToken> peer_binding(std::string_view) override { return binding; }
  // The account is tested before the user name, so with both flags off the error is NoAccount.
  Result<OwnAskFields> own_ask_fields() override {
    if (!has_account) return fail(ErrorKind::NoAccount);
    if (!has_username) return fail(ErrorKind::InvalidArgument, std::string(kNoUsernameText));
    return own;
  }
  bool account_is_ours_friend_or_blocked(std::string_view a) override { return known_accounts.contains(a); }
  std::set<std::string, std::less<>> friends_devices;
  bool peer_is_friends_device(std::string_view p) override { return friends_devices.contains(p); }
  // The message is recorded before the result is decided, so sent counts attempts, not deliveries:
  // with sends false, one ask still leaves one entry.
  bool send_friend_ask(std::string_view, const wires::FriendAsk& m) override {
    sent.push_back(m);
    return sends;
  }
};

// Folds both callbacks into one list of strings, so a single comparison checks the kind, the order
// and the number of calls. The peer id is left out.
struct HeardAnswers final : NearbyFriendListener {
  std::vector<std::string> heard;
  void on_ask(const std::string&, const std::string& h) override { heard.push_back("ask " + h); }
  void on_answer(const std::string&, const std::string& o) override { heard.push_back("answer " + o); }
};

// One repeated character keeps the shortened id in error texts predictable: the unreachable
// message shows its first eight characters, bbbbbbbb, while the UnknownDevice error carries all
// 64.
const std::string kPeer = std::string(64, 'b');

// Members are built in the order they are declared, so the clock must stay ahead of the engine,
// and the engine, host and server ahead of the service that takes them.
struct FriendAskFixture : ::testing::Test {
  testing::ManualClock clock;
  // The sink is a callable that does nothing, not an empty one: the engine replaces an empty sink
  // with stderr_console(), which would print during the tests.
  std::shared_ptr<PairStateEngine> engine =
      std::make_shared<PairStateEngine>(std::make_shared<test::ScriptedHost>(), clock, PairStateBounds{},
                                        [](std::string_view) {});
  std::shared_ptr<ScriptedAskHost> host = std::make_shared<ScriptedAskHost>();
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::deque<std::function<void()>> jobs;  // the pool, run by the test
  // The delayed jobs (their delay and the job), run by the test once it stepped the clock.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> timers;
  // Both callbacks just store the work. Nothing runs until a test calls it, which makes the state
  // between queueing and running observable.
  std::shared_ptr<FriendAskService> svc = std::make_shared<FriendAskService>(
      engine, host, server, [this](std::function<void()> j) { jobs.push_back(std::move(j)); },
      [this](std::uint64_t delay_ms, std::function<void()> j) { timers.emplace_back(delay_ms, std::move(j)); });
  std::shared_ptr<HeardAnswers> heard = std::make_shared<HeardAnswers>();
  // account and device are the peer's keys, used for incoming messages; own_account and own_device
  // are this side's, used for the asks it sends.
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair own_account = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair own_device = crypto::generate_ed25519_keypair();

  // Sets up a world in which a default message from the peer passes: @bee resolves to acct-b,
  // whose key signed the proof. @other resolves to acct-x so that a message can carry a handle
  // that disagrees with its account id.
  void SetUp() override {
    svc->set_listener(heard);
    server->chains["acct-b"] = account.public_key;
    server->chains["acct-me"] = own_account.public_key;
    server->handles["@bee"] = "acct-b";
    server->handles["@other"] = "acct-x";
    host->own = OwnAskFields{"me", "acct-me", proof_for(own_device.public_key, false, &own_account), own_device.public_key};
  }
  // Builds an encoded certificate in which the signer's account key vouches for the device key
  // did. Without a signer given it uses the peer's account.
  std::string proof_for(const crypto::Ed25519PublicKey& did, bool bad_signature = false,
                        const crypto::Ed25519KeyPair* by = nullptr) {
    const crypto::Ed25519KeyPair& signer = by ? *by : account;
    identity::CertBody body;
    body.aid = signer.public_key;
    body.did = did;
    body.name = "b";
    body.type = "desktop";
    auto cert = identity::sign_device_cert(body, signer.seed.key());
    // Flipping one bit after signing leaves the envelope well formed and its body unchanged, so
    // the message gets past the parsing check and fails on the signature alone.
    if (bad_signature) cert.signature[0] ^= 1;
    return identity::encode_cert_envelope(cert);
  }
  // An empty proof argument selects a valid proof for the peer's device, so a test that needs a
  // message with no proof at all must clear the field afterwards.
  wires::FriendAsk msg(wires::FriendAskKind kind, std::string handle = "@bee", std::string proof = "") {
    wires::FriendAsk m;
    m.kind = kind;
    m.handle = std::move(handle);
    m.account_id = "acct-b";
    m.proof = proof.empty() ? proof_for(device.public_key) : std::move(proof);
    return m;
  }
  // Hands the message over as if it came from kPeer on a link authenticated with the peer's device
  // key, then runs the pool dry so that the effects are visible on return.
  void deliver(wires::FriendAsk m) {
    svc->handle_friend_ask(kPeer, device.public_key, std::move(m));
    // The job is taken off the queue before it runs, and the loop tests the queue again
    // afterwards, so work queued by a running job is also done.
    while (!jobs.empty()) {
      auto j = std::move(jobs.front());
      jobs.pop_front();
      j();
    }
  }
};

// Collects the reasons of the dropped messages in log order, skipping other events. The reason is
// read to the end of the fields, so why= has to be the last field: "why=unknown kind" gives
// "unknown kind".
std::vector<std::string> whys(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (e.message != "dropping friend-ask") continue;
    auto at = e.fields.find("why=");
    out.push_back(e.fields.substr(at + 4));
  }
  return out;
}

// Each case breaks one condition and expects exactly one logged reason and no call to the
// listener. The reason strings are compared in full, so rewording a log line in the service means
// changing this table too.
TEST_F(FriendAskFixture, DropTable) {
  using K = wires::FriendAskKind;
  // A proof for this key is correctly signed by the right account, yet must fail because the
  // message arrives from a device with another key.
  const auto other_device = crypto::generate_ed25519_keypair().public_key;
  struct Case {
    std::string name;
    std::function<void()> setup;
    wires::FriendAsk ask;
    std::string why;
  };
  wires::FriendAsk unknown = msg(K::Unknown);
  wires::FriendAsk garbled = msg(K::Ask);
  garbled.proof = "not an envelope!";
  wires::FriendAsk not_accounts = msg(K::Ask);
  not_accounts.account_id = "acct-z";
  const std::vector<Case> cases = {
      {"no binding", [&] { host->binding.reset(); }, msg(K::Ask), "no pairing record"},
      {"decline unasked", [] {}, msg(K::Decline), "decline with no open ask"},
      {"accept unasked", [] {}, msg(K::Accept), "accept with no open ask"},
      {"accept at 301 s", [&] { engine->friend_asks().record_outgoing(kPeer, *host->binding); clock.advance(301'000); },
       msg(K::Accept), "accept with no open ask"},
      {"proof malformed", [] {}, garbled, "proof malformed"},
      {"key not the account's", [] {}, not_accounts, "proof key is not the account's"},
      {"bad signature", [] {}, msg(K::Ask, "@bee", proof_for(device.public_key, true)), "proof signature invalid"},
      {"another device", [] {}, msg(K::Ask, "@bee", proof_for(other_device)), "proof certifies another device"},
      {"already a friend", [&] { host->known_accounts.insert("acct-b"); }, msg(K::Ask),
       "account is blocked, ours or already a friend"},
      {"handle unresolved", [] {}, msg(K::Ask, "@nobody"), "handle did not resolve"},
      {"handle of another account", [] {}, msg(K::Ask, "@other"), "handle names another account"},
      {"unknown kind", [] {}, unknown, "unknown kind"},
  };
  // Just the binding and the known accounts are put back between cases. The clock and the engine's
  // asks carry over, so a case that depends on either must arrange it in its own setup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->binding = BindingToken{5};
    host->known_accounts.clear();
    c.setup();
    // Capture starts after the setup, so the list holds what the delivery logged.
    testing::LogCapture logs;
    deliver(c.ask);
    EXPECT_EQ(whys(logs), std::vector<std::string>{c.why});
    EXPECT_TRUE(heard->heard.empty());
  }
}

// Of the decline reasons tried here, no-account reaches the listener as it is and "busy" is
// reported as plain "declined". An accept is reported as friends only once the server call
// succeeds; otherwise the listener hears "failed".
TEST_F(FriendAskFixture, AnswersReachTheListener) {
  using K = wires::FriendAskKind;
  struct Case {
    std::string name;
    wires::FriendAsk answer;
    bool server_fails;
    std::string heard;
  };
  auto no_account = msg(K::Decline);
  no_account.reason = "no-account";
  auto other_reason = msg(K::Decline);
  other_reason.reason = "busy";
  for (const auto& c : {Case{"decline no-account", no_account, false, "answer no-account"},
                        Case{"decline other reason", other_reason, false, "answer declined"},
                        Case{"decline no reason", msg(K::Decline), false, "answer declined"},
                        Case{"accept", msg(K::Accept), false, "answer friends"},
                        Case{"accept, server error", msg(K::Accept), true, "answer failed"}}) {
    SCOPED_TRACE(c.name);
    heard->heard.clear();
    server->answer_fails = c.server_fails;
    // An answer needs an open ask on the same binding. Recording one directly avoids sending a
    // line, and each case needs its own because the previous answer used it up.
    engine->friend_asks().record_outgoing(kPeer, *host->binding);
    // One second inside the 300 s window, the counterpart of the 301 s accept in DropTable.
    clock.advance(299'000);
    deliver(c.answer);
    EXPECT_EQ(heard->heard, std::vector<std::string>{c.heard});
  }
}

// Follows an incoming ask to its answer, then repeats it on a device without an account, where the
// service declines by itself and the user is not involved.
TEST_F(FriendAskFixture, AnAskIsShownOrDeclinedForWantOfAnAccount) {
  deliver(msg(wires::FriendAskKind::Ask));
  EXPECT_EQ(heard->heard, std::vector<std::string>{"ask @bee"});
  ASSERT_TRUE(svc->answer_nearby_friend(kPeer, true));
  // The friend request is made with the handle from the ask, not with the account id.
  EXPECT_EQ(server->requested, std::vector<std::string>{"@bee"});
  ASSERT_EQ(host->sent.size(), 1u);
  EXPECT_EQ(host->sent[0].kind, wires::FriendAskKind::Accept);
  EXPECT_FALSE(svc->answer_nearby_friend(kPeer, true));  // answered already

  host->sent.clear();
  host->has_account = false;
  deliver(msg(wires::FriendAskKind::Ask));
  ASSERT_EQ(host->sent.size(), 1u);
  EXPECT_EQ(host->sent[0].kind, wires::FriendAskKind::Decline);
  EXPECT_EQ(host->sent[0].reason, std::optional<std::string>("no-account"));
  // The automatic decline carries its reason but no handle, account id or proof.
  EXPECT_TRUE(host->sent[0].handle.empty() && host->sent[0].account_id.empty() && host->sent[0].proof.empty());
  EXPECT_FALSE(svc->ask_nearby_friend(kPeer));  // and this side cannot ask either
}

// A friend's device is not asked again: nothing is sent, nothing is armed.
TEST_F(FriendAskFixture, AnAskToAFriendsDeviceIsRefusedBeforeAnythingIsSent) {
  // Being a friend's device is enough for the refusal; the account need not be in known_accounts.
  host->friends_devices.insert(kPeer);
  auto refused = svc->ask_nearby_friend(kPeer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(refused.error().text, "already friends: this device's account is already a friend");
  EXPECT_EQ(error_code_text(qv_error_code(refused.error())), "E-1C05");
  EXPECT_TRUE(host->sent.empty());
  EXPECT_TRUE(timers.empty());
  EXPECT_FALSE(engine->friend_asks().match_outgoing(kPeer, *host->binding));
}

// A delivered ask waits 300 s for its answer; the expiry claims it only if
// nothing else did first, and only the ask it was armed for.
TEST_F(FriendAskFixture, AnUnansweredAskIsDeclinedWhenItsWindowEnds) {
  using K = wires::FriendAskKind;
  // timers is never emptied in this test, so index i belongs to the i-th ask made in it, counted
  // from zero. at() throws if that ask armed no timer.
  const auto expire = [&](std::size_t i) {
    EXPECT_EQ(timers.at(i).first, 300'000u);
    timers.at(i).second();
  };
  // Answered at 299 s: the expiry finds nothing to claim.
  ASSERT_TRUE(svc->ask_nearby_friend(kPeer));
  clock.advance(299'000);
  deliver(msg(K::Decline));
  clock.advance(1'000);
  expire(0);
  EXPECT_EQ(heard->heard, std::vector<std::string>{"answer declined"});

  // Unanswered: declined at 300 s.
  heard->heard.clear();
  ASSERT_TRUE(svc->ask_nearby_friend(kPeer));
  // The second ask was made at 300 s on the test clock, so this reaches 600 s, the exact end of
  // its window.
  clock.advance(300'000);
  expire(1);
  EXPECT_EQ(heard->heard, std::vector<std::string>{"answer declined"});
  // The expiry has already closed the ask, so the late accept must add nothing to what was heard.
  deliver(msg(K::Accept));  // too late: nothing open
  EXPECT_EQ(heard->heard.size(), 1u);

  // A newer ask outlives the older one's expiry.
  heard->heard.clear();
  ASSERT_TRUE(svc->ask_nearby_friend(kPeer));
  // Both asks are made at the same clock reading, so the expiry cannot tell them apart by time:
  // timer 2 must find that its ask was replaced, and timer 3 must still claim the newer one.
  ASSERT_TRUE(svc->ask_nearby_friend(kPeer));
  expire(2);
  EXPECT_TRUE(heard->heard.empty());
  expire(3);
  EXPECT_EQ(heard->heard, std::vector<std::string>{"answer declined"});
}

// An ask is recorded before it is sent, so a failed send has to take it back; otherwise a later
// accept could match an ask the user was told had failed.
TEST_F(FriendAskFixture, AnUndeliveredAskIsWithdrawnAndNeverExpires) {
  // Forwards the other questions to the fixture's host, so the ask passes the earlier checks and
  // fails at the send itself.
  struct FailingSend final : FriendAskHost {
    std::shared_ptr<FriendAskHost> inner;
    std::optional<BindingToken> peer_binding(std::string_view p) override { return inner->peer_binding(p); }
    Result<OwnAskFields> own_ask_fields() override { return inner->own_ask_fields(); }
    bool account_is_ours_friend_or_blocked(std::string_view a) override { return inner->account_is_ours_friend_or_blocked(a); }
    bool peer_is_friends_device(std::string_view p) override { return inner->peer_is_friends_device(p); }
    bool send_friend_ask(std::string_view, const wires::FriendAsk&) override { return false; }
  };
  auto failing = std::make_shared<FailingSend>();
  failing->inner = host;
  // Shares the fixture's engine and timers, so both can be inspected afterwards. Its pool discards
  // jobs, which does no harm because an ask gives its result without the pool.
  auto lone = std::make_shared<FriendAskService>(
      engine, failing, server, [](std::function<void()>) {},
      [this](std::uint64_t delay_ms, std::function<void()> j) { timers.emplace_back(delay_ms, std::move(j)); });
  auto refused = lone->ask_nearby_friend(kPeer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PeerNotReachable);
  EXPECT_EQ(refused.error().text, "add friend: bbbbbbbb is not reachable nearby right now");
  // The expiry is armed after a successful send, so a failed one leaves no timer behind.
  EXPECT_TRUE(timers.empty());
  // Withdrawn: an answer from the peer finds no open ask.
  EXPECT_FALSE(engine->friend_asks().match_outgoing(kPeer, *host->binding));
}

// While one ask from a peer waits in the pool, further ones are dropped at the door, so a single
// peer cannot fill the queue.
TEST_F(FriendAskFixture, AFloodFromOnePeerHoldsOnePoolSlot) {
  testing::LogCapture logs;
  // Calls the service directly because deliver() would run the job after each message and free the
  // slot. Of 50 messages, 1 is queued and 49 are dropped.
  for (int i = 0; i < 50; ++i) svc->handle_friend_ask(kPeer, device.public_key, msg(wires::FriendAskKind::Ask));
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(svc->asks_in_flight(), 1u);
  EXPECT_EQ(logs.count("dropping friend-ask"), 49u);
  EXPECT_EQ(whys(logs).front(), "an ask from this peer is already being handled");
  // Finishing the job is what releases the peer's slot; the next message must then be queued
  // again.
  jobs.front()();
  jobs.pop_front();
  EXPECT_EQ(svc->asks_in_flight(), 0u);
  svc->handle_friend_ask(kPeer, device.public_key, msg(wires::FriendAskKind::Ask));
  EXPECT_EQ(jobs.size(), 1u);  // the slot is free again
}

// Every way an ask from this device ends before its answer, with the kind
// and text the front end shows, and what each leaves behind.
TEST_F(FriendAskFixture, AskOutcomes) {
  // Two different faults, a rotated account key and a proof made for another device key, share one
  // text, because in both the proof would not hold up on the other side.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::optional<ErrorKind> kind;  // none: the ask went out
    std::string text;
    std::size_t sent;  // lines written
  };
  const std::vector<Case> cases = {
      {"no pairing", [&] { host->binding.reset(); }, ErrorKind::UnknownDevice, kPeer, 0},
      {"already a friend", [&] { host->friends_devices.insert(kPeer); }, ErrorKind::InvalidArgument,
       "already friends: this device's account is already a friend", 0},
      {"no account", [&] { host->has_account = false; }, ErrorKind::NoAccount, "", 0},
      {"no user name", [&] { host->has_username = false; }, ErrorKind::InvalidArgument,
       "username required: claim a username before adding a friend", 0},
      {"own key rotated past the proof", [&] { server->chains["acct-me"] = account.public_key; },
       ErrorKind::InvalidArgument, "add friend: this account's key has changed, so nearby devices cannot check it yet", 0},
      {"proof of another device", [&] { host->own.device_key = device.public_key; }, ErrorKind::InvalidArgument,
       "add friend: this account's key has changed, so nearby devices cannot check it yet", 0},
      {"not delivered", [&] { host->sends = false; }, ErrorKind::PeerNotReachable,
       "add friend: bbbbbbbb is not reachable nearby right now", 1},
      {"delivered", [] {}, std::nullopt, "", 1},
  };
  // Kept so that the case which swaps the device key does not affect the ones after it.
  const OwnAskFields own = host->own;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->binding = BindingToken{5};
    host->friends_devices.clear();
    host->has_account = host->has_username = host->sends = true;
    host->own = own;
    host->sent.clear();
    server->chains["acct-me"] = own_account.public_key;
    timers.clear();
    // Without this, an ask left open by an earlier case could satisfy or spoil the match check of
    // the next.
    engine->friend_asks().clear();
    c.setup();
    auto asked = svc->ask_nearby_friend(kPeer);
    // The undelivered case expects 1 because the host records the attempt; the refusals before the
    // send expect 0.
    EXPECT_EQ(host->sent.size(), c.sent);
    if (!c.kind) {
      ASSERT_TRUE(asked.has_value()) << asked.error().text;
      EXPECT_EQ(host->sent[0].kind, wires::FriendAskKind::Ask);
      EXPECT_EQ(host->sent[0].handle, "me");
      EXPECT_EQ(timers.size(), 1u);
      // The token is written out instead of read from the host, because a setup may have reset the
      // host's binding, as the no-pairing case does.
      EXPECT_TRUE(engine->friend_asks().match_outgoing(kPeer, BindingToken{5}));
      continue;
    }
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error().kind, *c.kind);
    EXPECT_EQ(asked.error().text, c.text);
    EXPECT_TRUE(timers.empty());
    // Nothing is left open for an answer to match.
    EXPECT_FALSE(engine->friend_asks().match_outgoing(kPeer, BindingToken{5}));
  }
}

// Every way the user's answer to a peer's ask ends: an ask counts only over
// the binding it came on and within 300 s, and an accept's server refusal
// leaves it open to answer again.
TEST_F(FriendAskFixture, AnswerOutcomes) {
  // still_open separates a refusal that the user can retry from one that ends the ask. A missing
  // user name, a missing account or a failing server keeps it open; expiry closes it.
  struct Case {
    std::string name;
    std::function<void()> setup;  // after the ask arrived
    bool accept;
    std::optional<ErrorKind> kind;  // none: answered
    std::string text;
    std::vector<std::string> requested;  // friend requests made at the server
    std::optional<wires::FriendAskKind> line;  // the answer written, if any
    bool still_open;
  };
  using K = wires::FriendAskKind;
  const std::string no_ask = "add friend: no friend request from this device is waiting";
  // The window is half open: at 299.999 s an accept still works, at exactly 300 s both answers are
  // refused.
  const std::vector<Case> cases = {
      {"accept", [] {}, true, std::nullopt, "", {"@bee"}, K::Accept, false},
      {"accept at 299.999 s", [&] { clock.advance(299'999); }, true, std::nullopt, "", {"@bee"}, K::Accept, false},
      {"accept at 300 s", [&] { clock.advance(300'000); }, true, ErrorKind::InvalidArgument, no_ask, {}, std::nullopt,
       false},
      {"decline at 300 s", [&] { clock.advance(300'000); }, false, ErrorKind::InvalidArgument, no_ask, {},
       std::nullopt, false},
      // Refused, and left as it was for the link it came over.
      {"over another binding", [&] { host->binding = BindingToken{6}; }, true, ErrorKind::InvalidArgument, no_ask, {},
       std::nullopt, true},
      {"pairing gone", [&] { host->binding.reset(); }, false, ErrorKind::InvalidArgument, no_ask, {}, std::nullopt,
       true},
      {"never asked", [&] { engine->friend_asks().clear(); }, true, ErrorKind::InvalidArgument, no_ask, {},
       std::nullopt, false},
      {"accept without a user name", [&] { host->has_username = false; }, true, ErrorKind::InvalidArgument,
       "username required: claim a username before adding a friend", {}, std::nullopt, true},
      {"accept without an account", [&] { host->has_account = false; }, true, ErrorKind::NoAccount, "", {},
       std::nullopt, true},
      {"accept the server refuses", [&] { server->request_fails = true; }, true, ErrorKind::Transport,
       "server unreachable", {}, std::nullopt, true},
      {"accept whose line is lost", [&] { host->sends = false; }, true, std::nullopt, "", {"@bee"}, K::Accept, false},
      {"decline", [] {}, false, std::nullopt, "", {}, K::Decline, false},
      {"decline whose line is lost", [&] { host->sends = false; }, false, std::nullopt, "", {}, K::Decline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->binding = BindingToken{5};
    host->has_account = host->has_username = host->sends = true;
    server->request_fails = false;
    server->requested.clear();
    // The previous case may have left its ask open on purpose, so it is removed before a fresh one
    // arrives.
    engine->friend_asks().clear();
    deliver(msg(K::Ask));
    // Only the last entry is compared, since the listener's list grows by one with each case.
    ASSERT_EQ(heard->heard.back(), "ask @bee");
    host->sent.clear();
    c.setup();
    // Created after the ask was delivered, so the count below covers the answer alone.
    testing::LogCapture logs;
    auto answered = svc->answer_nearby_friend(kPeer, c.accept);
    if (c.kind) {
      ASSERT_FALSE(answered.has_value());
      EXPECT_EQ(answered.error().kind, *c.kind);
      EXPECT_EQ(answered.error().text, c.text);
    } else {
      EXPECT_TRUE(answered.has_value()) << answered.error().text;
    }
    // Empty for an accept without an account or user name, which shows that this side's own fields
    // are checked before the server is contacted.
    EXPECT_EQ(server->requested, c.requested);
    ASSERT_EQ(host->sent.size(), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(host->sent[0].kind, *c.line);
      // A decline names nobody; an accept carries this account's proof.
      EXPECT_EQ(host->sent[0].handle, *c.line == K::Accept ? "me" : "");
      EXPECT_EQ(host->sent[0].proof.empty(), *c.line == K::Decline);
    }
    // Expected once, for the accept whose line is lost: the server request was already made and is
    // not undone, so the accept still succeeds. A lost decline does not log this message.
    EXPECT_EQ(logs.count("friend-ask accept not delivered; the server request stands"),
              c.accept && c.line && !host->sends ? 1u : 0u);
    host->binding = BindingToken{5};
    // Asks with the original token even where the case changed the binding, which shows that an
    // answer tried over another link leaves the ask intact for the one it came on.
    EXPECT_EQ(engine->friend_asks().open_incoming(kPeer, BindingToken{5}).has_value(), c.still_open);
  }
}

}  // namespace detail_friend_ask_test
}  // namespace qv::pair_state
