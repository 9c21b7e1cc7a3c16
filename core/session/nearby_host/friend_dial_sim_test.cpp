// A friend's device dials this one over BLE: two cores of two accounts on the
// simulated medium, each scenario once with each radio. In the answering
// tests the dialing half is the test's: the "friend-dial" line on a fresh
// link, then its side of the certificate key exchange the answering core
// starts; in the dialing tests both halves are the cores'.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/services/friends/friend_advert_tags.h"
#include "core/services/friends/friend_dial_tag.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/friend_timings.h"
#include "core/services/nearby/kex/kex_responder.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/friends/friend_live_send.h"
#include "core/session/friends/proven_devices.h"
#include "core/services/nearby/ladder/send_ladder.h"
#include "core/session/nearby_host/friend_dial.h"
#include "core/session/offers/offer_net_fixture_internal.h"
#include "core/session/offers/offer_outbox.h"
#include "core/transfer/file_meta.h"
#include "core/session/nearby_host/friend_link_acl.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/friend_send_fixture.h"
#include "testing/temp_dir.h"
#include "testing/log_capture.h"

namespace qv::nearby {
namespace detail_friend_dial_sim_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::eventually;

struct FriendDialOverBle : ::testing::TestWithParam<::qv::testing::CoreRadio> {
  FriendDialOverBle() : cores({}, {}, GetParam()) {}
  BleCores cores;
  BleCore* a = nullptr;  // the friend's device, which dials
  BleCore* b = nullptr;  // this device, which answers
  std::shared_ptr<KexCredentials> a_creds;
  std::string a_account, b_account;
  crypto::Ed25519PublicKey b_device{};
  std::string b_device_id;
  crypto::ByteArray<32> a_seed{};
  int dialers = 0;

  static std::string account_of(BleCore& c) { return c.session->identity().current_account_id()->text(); }

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    // Two accounts, one device each.
    for (auto [c, fill, name] : {std::tuple{a, 0x41, "alpha"}, std::tuple{b, 0x42, "beta"}}) {
      crypto::ByteArray<32> seed;
      seed.fill(static_cast<std::uint8_t>(fill));
      if (c == a) a_seed = seed;
      ASSERT_TRUE(qv::testing::install_test_account(c->session->identity_context(), seed, name));
    }
    cores.reopen(*a);
    cores.reopen(*b);
    qv::testing::start_paired_control(*a);
    qv::testing::start_paired_control(*b);
    a_account = account_of(*a);
    b_account = account_of(*b);
    auto creds = core_nearby_host(a->session)->local_kex_credentials();
    ASSERT_TRUE(creds);
    a_creds = std::make_shared<KexCredentials>(std::move(*creds));
    auto b_creds = core_nearby_host(b->session)->local_kex_credentials();
    ASSERT_TRUE(b_creds);
    b_device = b_creds->device_public;
    b_device_id = b_creds->device_id;
    // B knows A's device as a friend's and holds A's account as a friend.
    pin_on_b(a_account, a_creds->device_id, a_creds->device_public, R"("device_acl":[])");
  }

  static void pin_on(BleCore& on, const std::string& account, const std::string& device_id,
                     const crypto::Ed25519PublicKey& key, const crypto::Ed25519PublicKey& account_pub,
                     const std::string& contact_extra) {
    on.session->friends().device_ids.with([&](friends::FriendDeviceIds& ids) { ids[account].push_back({device_id, key}); });
    contact_on(on, account, account_pub, contact_extra);
  }
  static void contact_on(BleCore& on, const std::string& account, const crypto::Ed25519PublicKey& account_pub,
                         const std::string& contact_extra) {
    const std::string value =
        R"({"level":"friend","pubkey":")" + crypto::base64_encode(account_pub) + R"(",)" + contact_extra + "}";
    on.session->friends().contacts.with([&](friends::ContactStore& s) { s.fields["contact." + account] = {value, 1, 0, "w"}; });
  }
  // A stand-in account of one device holds one key for both.
  void pin_on_b(const std::string& account, const std::string& device_id, const crypto::Ed25519PublicKey& key,
                const std::string& contact_extra) {
    const auto account_pub = account == a_account ? a->session->identity().get()->account_public : key;
    pin_on(*b, account, device_id, key, account_pub, contact_extra);
  }

  // The tag the device `device_id` of the account of `account_seed` sends B.
  std::string tag_for(crypto::KeyView account_seed, const crypto::Ed25519PublicKey& account_pub,
                      const std::string& device_id) {
    const std::uint64_t epoch = friends::advert_epoch(static_cast<std::int64_t>(cores.clock().unix_ms() / 1000));
    auto tag = friends::friend_dial_tag(account_seed, account_pub, device_id,
                                        b->session->identity().get()->account_public, epoch);
    EXPECT_TRUE(tag);
    return tag.value_or("");
  }
  std::string tag_for(const crypto::Ed25519KeyPair& stand_in) {
    return tag_for(stand_in.seed.key(), stand_in.public_key, identity::key_id_hex(stand_in.public_key));
  }
  std::string a_tag() { return tag_for(crypto::KeyView(a_seed), a->session->identity().get()->account_public, a_creds->device_id); }
  static std::string dial_line(const std::string& sid, const std::string& tag) {
    return R"({"type":"friend-dial","sessionId":")" + sid + R"(","tag":")" + tag + R"("})";
  }

  // `c` dials B and writes `line` as its link's first line.
  void dial_b_with(BleCore& c, const std::string& line) {
    ASSERT_TRUE(qv::testing::sees(c, "B-radio"));
    ASSERT_TRUE(c.link->ble_dial_peer("B-radio", false));
    ASSERT_TRUE(eventually([&] { return c.link->ble_raw_conn_for("B-radio") && b->link->has_live_ble_conn(c.address); }));
    ASSERT_TRUE(c.link->write_line(*c.link->ble_raw_conn_for("B-radio"), line));
  }
  BleCore& new_dialer() {
    BleCore& c = cores.add("D" + std::to_string(++dialers) + "-radio", {}, {.pairing = true});
    qv::testing::start_paired_control(c);
    return c;
  }

  // A knows B's device as its friend's; A's access list for B names A's
  // device unless `acl` gives another.
  void pin_b_on_a(std::optional<std::string> acl = std::nullopt) {
    pin_on(*a, b_account, b_device_id, b_device, b->session->identity().get()->account_public,
           acl.value_or(R"("device_acl":[")" + a_creds->device_id + R"("])"));
  }
  void unpin_a_on_b() {
    b->session->friends().contacts.with([&](friends::ContactStore& s) { s.fields.erase("contact." + a_account); });
    b->session->friends().device_ids.with([&](friends::FriendDeviceIds& ids) { ids.erase(a_account); });
  }
  void link_a_to_b() {
    ASSERT_TRUE(qv::testing::sees(*a, "B-radio"));
    ASSERT_TRUE(a->link->ble_dial_peer("B-radio", false));
    // B writes on its end in some tests: its raw conn, not only the link, is up.
    ASSERT_TRUE(eventually([&] {
      return a->link->ble_raw_conn_for("B-radio") && b->link->has_live_ble_conn(a->address) &&
             b->link->ble_raw_conn_for(a->address);
    }));
  }
  void b_writes_to_a(const std::string& line, int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(b->link->write_line(*b->link->ble_raw_conn_for(a->address), line));
  }
  Status a_dials(FriendDialOptions options = {}) {
    return a->session->runtime()->block_on(friend_dial_auth(a->session, "B-radio", b_device_id, options));
  }

  // A's half of the exchange B starts: B's certificate hello for the dial's
  // session, answered under B's account as A's friend.
  Result<KexOutcome> a_answers_the_exchange(const std::string& sid_hex) {
    auto wire = a->link->ble_conn_for_handle("B-radio");
    if (!wire) return fail(ErrorKind::Transport, "no wire");
    const FriendTrust trust{b_account, b->session->identity().get()->account_public};
    return a->session->runtime()->block_on([](std::shared_ptr<ports::ControlTransport> w, std::shared_ptr<KexCredentials> creds,
                                              FriendTrust t, std::string sid) -> boost::asio::awaitable<Result<KexOutcome>> {
      auto msg = co_await w->recv();
      if (!msg) co_return std::unexpected(msg.error());
      const auto* hello = std::get_if<wires::SessionHello>(&*msg);
      if (!hello) co_return fail(ErrorKind::Protocol, "expected a session-hello");
      if (hello->session_id != sid) co_return fail(ErrorKind::Protocol, "hello for another session");
      KexResponderRequest r{w, creds, *sessions::decode_hex_id16(sid), *hello, KexTrust{t}};
      co_return co_await same_account_kex_responder(std::move(r));
    }(wire, a_creds, trust, sid_hex));
  }
};

// The answer wait of the default timings the cores run with.
const std::uint64_t kAnswerWaitMs = static_cast<std::uint64_t>(friends::FriendTimings{}.friend_dial_answer_wait.count());

INSTANTIATE_TEST_SUITE_P(Radios, FriendDialOverBle,
                         ::testing::Values(::qv::testing::CoreRadio::Direct, ::qv::testing::CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

// The pinned friend's dial: B proves itself and A under the dial's session,
// the conn becomes B's authenticated cert link of A's device, a second
// dial on the now proven conn is dropped, and so is a same-account verb.
TEST_P(FriendDialOverBle, APinnedFriendsDialIsAnsweredWithTheCertificateExchange) {
  qv::testing::LogCapture logs;
  const std::string sid = crypto::hex_lower(crypto::random_array<16>());
  ASSERT_NO_FATAL_FAILURE(dial_b_with(*a, dial_line(sid, a_tag())));
  auto outcome = a_answers_the_exchange(sid);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(identity::key_id_hex(outcome->peer_device_key), identity::key_id_hex(b_device));
  ASSERT_TRUE(eventually([&] { return b->link->ble_conn_is_authenticated("A-radio"); }));
  EXPECT_EQ(b->link->resolve_ble_peer_id("A-radio"), a_creds->device_id);
  // B logs the answer just after it marks the link authenticated.
  EXPECT_TRUE(eventually(
      [&] { return logs.count("answered a friend pre-hello and authenticated the BLE control link (cert KEX)") == 1u; }));

  const std::string again = crypto::hex_lower(crypto::random_array<16>());
  ASSERT_TRUE(a->link->write_line(*a->link->ble_raw_conn_for("B-radio"),
                                  dial_line(again, a_tag())));
  EXPECT_TRUE(eventually([&] {
    return logs.count("DROPPING friend-dial pre-hello on an AUTHENTICATED conn (the peer on this conn is already "
                      "established)") == 1;
  }));
  // The wire is the friend's: a verb only this account's devices exchange
  // is refused on it.
  EXPECT_EQ(b->link->friend_account_of_conn("A-radio"), a_account);
  ASSERT_TRUE(a->link->write_line(*a->link->ble_raw_conn_for("B-radio"), R"({"type":"clipboard-hello"})"));
  EXPECT_TRUE(eventually([&] {
    return logs.count("refusing a same-account control verb on a FRIEND-authenticated BLE wire") == 1;
  }));
}

// After the dial, B's access list for A decides whether the link stays: an
// empty list or one naming B keeps it; a list naming only another of B's
// account's devices drops it, though A's device is a known device of A.
TEST_P(FriendDialOverBle, AFriendLinkStaysOnlyWhileTheContactAdmitsThisDevice) {
  const std::string sid = crypto::hex_lower(crypto::random_array<16>());
  ASSERT_NO_FATAL_FAILURE(dial_b_with(*a, dial_line(sid, a_tag())));
  ASSERT_TRUE(a_answers_the_exchange(sid));
  ASSERT_TRUE(eventually([&] { return b->link->ble_conn_is_authenticated("A-radio"); }));
  const auto set_acl = [&](const std::string& list) {
    const std::string value = R"({"level":"friend","pubkey":")" +
                              crypto::base64_encode(a->session->identity().get()->account_public) +
                              R"(","device_acl":)" + list + "}";
    b->session->friends().contacts.with([&](friends::ContactStore& s) { s.fields["contact." + a_account] = {value, 2, 0, "w"}; });
  };
  qv::testing::LogCapture logs;
  for (const std::string& list : {std::string("[]"), R"([")" + identity::key_id_hex(b_device) + R"("])"}) {
    SCOPED_TRACE(list);
    set_acl(list);
    ASSERT_TRUE(enforce_device_acl_on_links(*b->session, std::nullopt));
    EXPECT_TRUE(b->link->ble_conn_is_authenticated("A-radio"));
  }
  set_acl(R"(["another-device"])");
  // Asked about another device only, the link is left alone.
  ASSERT_TRUE(enforce_device_acl_on_links(*b->session, std::string(64, 'e')));
  EXPECT_TRUE(b->link->ble_conn_is_authenticated("A-radio"));
  ASSERT_TRUE(enforce_device_acl_on_links(*b->session, std::nullopt));
  EXPECT_FALSE(b->link->ble_conn_is_authenticated("A-radio"));
  EXPECT_EQ(logs.count("hidden: dropped a friend link our ACL does not share this device on"), 1u);
}

// A change of visibility is when the access lists are enforced: the link a
// narrowed list no longer allows goes without any other call.
TEST_P(FriendDialOverBle, AVisibilityChangeDropsTheFriendLinksTheAccessListNoLongerAllows) {
  const std::string sid = crypto::hex_lower(crypto::random_array<16>());
  ASSERT_NO_FATAL_FAILURE(dial_b_with(*a, dial_line(sid, a_tag())));
  ASSERT_TRUE(a_answers_the_exchange(sid));
  ASSERT_TRUE(eventually([&] { return b->link->ble_conn_is_authenticated("A-radio"); }));
  const std::string value = R"({"level":"friend","pubkey":")" +
                            crypto::base64_encode(a->session->identity().get()->account_public) +
                            R"(","device_acl":["another-device"]})";
  b->session->friends().contacts.with([&](friends::ContactStore& s) { s.fields["contact." + a_account] = {value, 2, 0, "w"}; });
  EXPECT_TRUE(b->link->ble_conn_is_authenticated("A-radio")) << "nothing enforced the list yet";
  auto routing = session_nearby_routing(*b->session);
  ASSERT_TRUE(routing);
  (void)(*routing)->nearby_visibility_advert(false, 0);
  EXPECT_TRUE(eventually([&] { return !b->link->ble_conn_is_authenticated("A-radio"); }));
}

// A tag that named another of the friend's devices than the one that
// completed the exchange leaves the conn unproven.
TEST_P(FriendDialOverBle, ADeviceOtherThanTheTaggedOneIsNotBound) {
  const auto other = crypto::generate_ed25519_keypair();
  pin_on_b(a_account, identity::key_id_hex(other.public_key), other.public_key, R"("device_acl":[])");
  qv::testing::LogCapture logs;
  const std::string sid = crypto::hex_lower(crypto::random_array<16>());
  ASSERT_NO_FATAL_FAILURE(dial_b_with(*a, dial_line(sid, tag_for(crypto::KeyView(a_seed), a->session->identity().get()->account_public, identity::key_id_hex(other.public_key)))));
  ASSERT_TRUE(a_answers_the_exchange(sid));
  const std::string want = "friend dial: the tag named device " + identity::key_id_hex(other.public_key).substr(0, 16) +
                           " but " + a_creds->device_id.substr(0, 16) + " completed the exchange";
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : logs.events())
      if (e.fields.find(want) != std::string::npos) return true;
    return false;
  }));
  EXPECT_FALSE(b->link->ble_conn_is_authenticated("A-radio"));
}

// Dials B answers with nothing at all, each on a fresh link of its own.
TEST_P(FriendDialOverBle, DialsThatAreAnsweredWithNothing) {
  const auto known = crypto::generate_ed25519_keypair();   // a friend device of a friend's list
  const auto proven = crypto::generate_ed25519_keypair();  // known only from a key proof
  const auto fenced = crypto::generate_ed25519_keypair();  // a friend whose access list names another device
  const auto stranger = crypto::generate_ed25519_keypair();
  pin_on_b("acct-known", identity::key_id_hex(known.public_key), known.public_key, R"("device_acl":[])");
  pin_on_b("acct-fenced", identity::key_id_hex(fenced.public_key), fenced.public_key, R"("device_acl":["elsewhere"])");
  contact_on(*b, "acct-proven", proven.public_key, R"("device_acl":[])");
  b->session->friends().proven.with([&](friends::ProvenDevices& p) {
    p.insert(identity::key_id_hex(proven.public_key), {"acct-proven", proven.public_key});
  });
  const std::string used = crypto::hex_lower(crypto::random_array<16>());
  ASSERT_NO_FATAL_FAILURE(dial_b_with(*a, dial_line(used, a_tag())));
  ASSERT_TRUE(a_answers_the_exchange(used));
  ASSERT_TRUE(eventually([&] { return b->link->ble_conn_is_authenticated("A-radio"); }));

  const auto fresh = [] { return crypto::hex_lower(crypto::random_array<16>()); };
  struct Case {
    const char* name;
    std::string sid;
    std::string tag;
    bool hidden;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"a replayed session id", used, tag_for(known), false, "replayed friend-dial session id on conn"},
      {"a tag of no pinned device", fresh(), tag_for(stranger), false, "matches no pinned friend"},
      {"a friend whose access list omits this device", fresh(), tag_for(fenced), false,
       "friend-dial from a friend whose device ACL omits this device — answering nothing"},
      {"while hidden, a device known only from a proof", fresh(), tag_for(proven), true,
       "friend-dial while hidden from a device known only from a proof — answering nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b->link->set_nearby_visible(!c.hidden);
    qv::testing::LogCapture logs;
    BleCore& d = new_dialer();
    ASSERT_NO_FATAL_FAILURE(dial_b_with(d, dial_line(c.sid, c.tag)));
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : logs.events())
        if (e.message.find(c.log) != std::string::npos) return true;
      return false;
    }));
    // Nothing went back on the link and it stays unproven.
    for (const auto& e : logs.events()) EXPECT_EQ(e.fields.find("ty=session-hello"), std::string::npos);
    EXPECT_FALSE(b->link->ble_conn_is_authenticated(d.address));
  }
}

// A dials its friend B: both ends bind the link to the other's account, and
// A's reconnect entry of B stands clear.
TEST_P(FriendDialOverBle, DialingAPinnedFriendBindsTheLinkToTheFriendOnBothEnds) {
  pin_b_on_a();
  ASSERT_NO_FATAL_FAILURE(link_a_to_b());
  qv::testing::LogCapture logs;
  Status dialed = a_dials();
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_TRUE(a->link->ble_conn_is_authenticated("B-radio"));
  EXPECT_EQ(a->link->friend_account_of_conn("B-radio"), b_account);
  EXPECT_EQ(logs.count("BLE control link AUTHENTICATED (cert KEX)"), 1u);
  EXPECT_TRUE(eventually([&] { return b->link->ble_conn_is_authenticated("A-radio"); }));
  EXPECT_EQ(b->link->friend_account_of_conn("A-radio"), a_account);
  auto entry = a->link->reconnect_peer(b_device_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->auth_failures, 0u);
  EXPECT_FALSE(entry->hold_until);
}

// A peer that holds no key of this device answers nothing: the dial gives up
// at the answer wait, 4 s, inside a 6 s budget, and holds the next dial 60 s.
// A budget of 0 gives up at once, with the line written.
TEST_P(FriendDialOverBle, AFriendThatNeverAnswersFailsAtTheAnswerWaitAndCoolsTheDialDown) {
  pin_b_on_a();
  unpin_a_on_b();
  ASSERT_NO_FATAL_FAILURE(link_a_to_b());
  qv::testing::LogCapture logs;
  const std::uint64_t start = cores.clock().mono_ms();
  auto dial = std::async(std::launch::async, [&] { return a_dials({.budget = std::chrono::seconds(6)}); });
  ASSERT_TRUE(cores.clock().wait_for_sleeper(start + kAnswerWaitMs));
  cores.clock().advance(kAnswerWaitMs);
  Status got = dial.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "friend dial: peer did not answer the pre-hello with a cert hello in time");
  auto entry = a->link->reconnect_peer(b_device_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->auth_failures, 1u);
  EXPECT_EQ(entry->hold_until, start + kAnswerWaitMs + 60'000);
  EXPECT_EQ(logs.count("BLE link failed to authenticate \xE2\x80\x94 dropping it and cooling the dial down"), 1u);
  EXPECT_FALSE(a->link->ble_conn_is_authenticated("B-radio"));

  // The dropped link's end reaches A's radio after the link is gone from the
  // link layer: a dial made before it would be taken down with it.
  if (GetParam() == ::qv::testing::CoreRadio::Actor) {
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : logs.events())
        if (e.message == "ble disconnect resolved to a role slot" && e.fields.find("role=central") != std::string::npos)
          return true;
      return false;
    }));
  }
  ASSERT_NO_FATAL_FAILURE(link_a_to_b());
  const std::uint64_t before = cores.clock().mono_ms();
  got = a_dials({.budget = std::chrono::milliseconds(0)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "friend dial: peer did not answer the pre-hello with a cert hello in time");
  EXPECT_EQ(cores.clock().mono_ms(), before);
  EXPECT_EQ(a->link->reconnect_peer(b_device_id)->auth_failures, 2u);
}

// Each failure doubles the hold from 60 s up to the fifth; from the sixth it
// is 1,800 s; a success starts the count over.
TEST_P(FriendDialOverBle, TheCoolDownDoublesToItsCeilingAndASuccessResetsIt) {
  const friends::FriendTimings t;
  const auto first = static_cast<std::uint64_t>(t.dial_cooldown_first.count());
  const auto ceiling = static_cast<std::uint64_t>(t.dial_cooldown_ceiling.count());
  for (std::uint64_t want : {60u, 120u, 240u, 480u, 960u, 1800u, 1800u}) {
    EXPECT_EQ(a->link->cool_down_failed_auth(b_device_id, first, ceiling), want);
  }
  a->link->note_link_auth_succeeded(b_device_id);
  EXPECT_FALSE(a->link->reconnect_peer(b_device_id)->hold_until);
  EXPECT_EQ(a->link->cool_down_failed_auth(b_device_id, first, ceiling), 60u);
}

// This device's own access list for the friend names another device: the
// dial ends before any line goes out.
TEST_P(FriendDialOverBle, AnOwnAccessListOmittingThisDeviceRefusesTheDialBeforeAnyLine) {
  pin_b_on_a(R"("device_acl":["elsewhere"])");
  ASSERT_NO_FATAL_FAILURE(link_a_to_b());
  qv::testing::LogCapture logs;
  Status got = a_dials();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "friend dial: our own device ACL for this friend omits this device");
  EXPECT_EQ(logs.count("not dialing a friend this device's ACL discloses nothing to"), 1u);
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("friend-dial"), std::string::npos) << e.message;
}

// Lines other than a certificate hello before the answer: four are passed
// over and the hello that follows binds the link.
TEST_P(FriendDialOverBle, FourForeignLinesBeforeTheHelloArePassedOver) {
  pin_b_on_a();
  ASSERT_NO_FATAL_FAILURE(link_a_to_b());
  ASSERT_NO_FATAL_FAILURE(b_writes_to_a(R"({"type":"clipboard-hello"})", kFriendDialForeignLines));
  Status dialed = a_dials();
  ASSERT_TRUE(dialed) << dialed.error().text;
}

// A fifth ends the dial as an answer that proved nothing.
TEST_P(FriendDialOverBle, AFifthForeignLineEndsTheDialAsAnUnprovenAnswer) {
  pin_b_on_a();
  unpin_a_on_b();
  ASSERT_NO_FATAL_FAILURE(link_a_to_b());
  ASSERT_NO_FATAL_FAILURE(b_writes_to_a(R"({"type":"clipboard-hello"})", kFriendDialForeignLines + 1));
  qv::testing::LogCapture logs;
  Status got = a_dials();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "friend dial: peer answered the pre-hello with no cert hello");
  std::string fields;
  for (const auto& e : logs.events())
    if (e.message.find("BLE link failed to authenticate") != std::string::npos) fields = e.fields;
  EXPECT_NE(fields.find("silent=false"), std::string::npos) << fields;
}


// A friend's offer rides the link the friend dial proved: with no server and
// no LAN address, A's offer to B's account reaches B's device over it and
// surfaces there once.
TEST_P(FriendDialOverBle, AFriendsOfferCrossesTheLinkTheFriendDialProved) {
  pin_b_on_a();
  ASSERT_NO_FATAL_FAILURE(link_a_to_b());
  Status dialed = a_dials();
  ASSERT_TRUE(dialed) << dialed.error().text;
  auto b_seen = std::make_shared<session::offer_net_test_detail::RecordingOffers>();
  b->session->set_offer_listener(b_seen);
  qv::testing::TempDir dir;
  std::ofstream(dir.path() / "notes.txt") << "twelve bytes";
  auto meta = transfer::file_meta_of(dir.path() / "notes.txt", transfer::kDefaultBlockSize);
  ASSERT_TRUE(meta);
  session::CreateOfferRequest request;
  request.to_account = b_account;
  request.files.push_back(sessions::SendFile{*meta, dir.path() / "notes.txt"});
  auto made = session::create_transfer_offer_core(*a->session, std::move(request));
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return b_seen->count("incoming " + *made + " notes.txt") == 1;
  })) << ::testing::PrintToString(b_seen->lines());
}

// This device sends to a friend while it is hidden: no link to the friend's
// device comes up by itself, so the send dials and proves one within 6 s.
// A is hidden (its list for B names no device of A's), B's device is proven
// to be B's, and A's reconnect set holds B's radio.
struct HiddenFriendDial : FriendDialOverBle {
  void SetUp() override {
    FriendDialOverBle::SetUp();
    if (HasFatalFailure()) return;
    pin_b_on_a(R"("device_acl":[])");
    friends::record_proven_device(*a->session, b_device_id, b_account, b_device);
    auto routing = session_nearby_routing(*a->session);
    ASSERT_TRUE(routing);
    (void)(*routing)->nearby_visibility_advert(false, 0);
    ASSERT_TRUE(qv::testing::sees(*a, "B-radio"));
    a->link->reconnect_peer_upsert(b_device_id, "B-radio");
  }
  std::vector<std::uint8_t> a_ladder_rungs() {
    return friend_ladder_rungs(*core_nearby_host(a->session), b_device_id, false);
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, HiddenFriendDial,
                         ::testing::Values(::qv::testing::CoreRadio::Direct, ::qv::testing::CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

constexpr auto kLanRung = static_cast<std::uint8_t>(AnchorRung::Lan);
constexpr auto kBleRung = static_cast<std::uint8_t>(AnchorRung::Ble);
constexpr auto kServerRung = static_cast<std::uint8_t>(AnchorRung::ServerAnyPeer);

// The friend answers: the link is proven inside the budget on the core's
// clock, the ladder now offers its BLE rung, and a second send finds the
// link up and does not dial again.
TEST_P(HiddenFriendDial, AnAnsweringFriendIsProvenInsideTheBudgetAndTheLadderOffersItsBleRung) {
  EXPECT_EQ(a_ladder_rungs(), (std::vector<std::uint8_t>{kLanRung, kServerRung}));
  qv::testing::LogCapture logs;
  const std::uint64_t start = cores.clock().mono_ms();
  const auto dial = friends::hidden_own_send_dial(*a->session, b_account, b_device_id);
  EXPECT_TRUE(dial.ran);
  EXPECT_LE(cores.clock().mono_ms() - start, 6'000u);
  EXPECT_EQ(logs.count("hidden: dialing a friend for this user's own send (d-0flmqb)"), 1u);
  EXPECT_EQ(logs.count("BLE control link AUTHENTICATED (cert KEX)"), 1u);
  EXPECT_EQ(a->link->friend_account_of_conn("B-radio"), b_account);
  EXPECT_EQ(a_ladder_rungs(), (std::vector<std::uint8_t>{kLanRung, kBleRung, kServerRung}));
  EXPECT_FALSE(friends::hidden_own_send_dial(*a->session, b_account, b_device_id).ran);
}

// Each precondition that fails alone keeps the dial from running.
TEST_P(HiddenFriendDial, TheDialRunsOnlyWhileThisDeviceIsHiddenFromAProvenReachableFriendDevice) {
  struct Case {
    const char* why;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"not in the BLE reconnect set", [&] { a->link->reconnect_peer_remove(b_device_id); },
       [&] { a->link->reconnect_peer_upsert(b_device_id, "B-radio"); }},
      {"this device is not hidden from the friend", [&] { pin_b_on_a(); }, [&] { pin_b_on_a(R"("device_acl":[])"); }},
      {"the device is not proven and admitted", [&] { friends::forget_proven_devices_of(*a->session, b_account); },
       [&] { friends::record_proven_device(*a->session, b_device_id, b_account, b_device); }},
      {"a LAN anchor can open",
       [&] {
         discovery::NearbyDevice seen;
         seen.device_id = b_device_id;
         seen.control_addr = "127.0.0.1:53318";
         a->session->friends().lan_sightings.with([&](friends::FriendLanSightings& s) { s.record(b_device_id, b_account, seen); });
       },
       [&] { a->session->friends().lan_sightings.with([&](friends::FriendLanSightings& s) { s.forget(b_device_id); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.change();
    qv::testing::LogCapture logs;
    EXPECT_FALSE(friends::hidden_own_send_dial(*a->session, b_account, b_device_id).ran);
    EXPECT_EQ(logs.count("hidden: dialing a friend for this user's own send (d-0flmqb)"), 0u);
    std::string fields;
    for (const auto& e : logs.events())
      if (e.message == "own-send friend link: no hidden dial") fields = e.fields;
    EXPECT_NE(fields.find(std::string("why=") + c.why), std::string::npos) << fields;
    c.undo();
  }
  EXPECT_TRUE(friends::hidden_own_send_dial(*a->session, b_account, b_device_id).ran) << "every change undone";
}

// A friend that answers nothing: the live send's dial gives up at the
// friend dial's answer wait, inside its 6 s, and the ladder walks on (no BLE
// rung to offer, the LAN address does not route, no server) to its error.
TEST_P(HiddenFriendDial, ASilentFriendEndsTheDialInsideTheBudgetAndTheLadderWalksOn) {
  unpin_a_on_b();
  discovery::NearbyDevice seen;
  seen.device_id = b_device_id;
  seen.control_addr = "203.0.113.9:53318";
  a->session->friends().lan_sightings.with([&](friends::FriendLanSightings& s) { s.record(b_device_id, b_account, seen); });
  qv::testing::TempDir dir;
  friends::FriendSendRequest request;
  request.account = b_account;
  request.files = {qv::testing::noisy_send_file(dir.path(), "a.bin", 1000, 1)};
  request.target_device = b_device_id;
  request.session_id = crypto::random_array<16>();
  qv::testing::LogCapture logs;
  const std::uint64_t start = cores.clock().mono_ms();
  auto sent = std::async(std::launch::async, [&] { return friends::send_to_friend_core(*a->session, request); });
  ASSERT_TRUE(cores.clock().wait_for_sleeper(start + kAnswerWaitMs));
  cores.clock().advance(kAnswerWaitMs);
  auto got = sent.get();
  EXPECT_FALSE(got);
  EXPECT_LE(cores.clock().mono_ms() - start, 6'000u);
  std::vector<std::string> order;
  for (const auto& e : logs.events()) {
    for (const char* m : {"hidden: dialing a friend for this user's own send (d-0flmqb)",
                          "BLE link failed to authenticate \xE2\x80\x94 dropping it and cooling the dial down",
                          "post_accept: walking the friend anchor ladder (LAN \xE2\x86\x92 relay)"}) {
      if (e.message == m) order.push_back(m);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"hidden: dialing a friend for this user's own send (d-0flmqb)",
                                             "BLE link failed to authenticate \xE2\x80\x94 dropping it and cooling the dial down",
                                             "post_accept: walking the friend anchor ladder (LAN \xE2\x86\x92 relay)"}));
}

}  // namespace detail_friend_dial_sim_test
}  // namespace qv::nearby
