// Account invites between core sessions on the simulated BLE medium: a
// device of an account arms the BLE offer and invites a device it lists; the
// invited device prompts its user (after a pairing proof when it has an
// account of its own), and an accept joins the inviter's account.
#include "core/session/enroll/session_invite.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/services/pairing/nearby_pairing.h"

#include "core/services/discovery/unified_registry.h"
#include "core/session/core_session.h"
#include "core/session/enroll/enroll_ble_sim_fixture_internal.h"
#include "core/session/enroll/session_enroll_ble.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/ble_pair_by_digits.h"
#include "testing/log_capture.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/session/sign_out.h"
#include "testing/eventually.h"

namespace qv::session {
namespace session_invite_sim_test_detail {

using qv::testing::BleCore;
using qv::testing::BleCores;
using qv::testing::eventually;

using Heard = qv::session::testing::HeardEnrollment;

// A decline's refusal text; empty when it was taken.
std::string decline_or(CoreSession& core, const std::string& id) {
  // Decision 3 answers the invite if it is pending, so use this as a probe just for ids that
  // should no longer be known.
  auto r = decide_enroll_invite(core, id, 3);
  return r ? std::string() : r.error().text;
}

// Whether a log event carries `message` and, among its fields, `field`.
bool logged_with(const qv::testing::LogCapture& logs, std::string_view message, std::string_view field) {
  // Both conditions must hold for the same event: the message is compared whole, while the field
  // text may stand anywhere in the event's fields.
  for (const auto& e : logs.events())
    if (e.message == message && e.fields.find(field) != std::string::npos) return true;
  return false;
}

// An unauthenticated link's own time to live (120 s) is shorter than the
// prompt's bound; here it outlasts the prompt, so the bound is what ends it.
ble::BleTimings long_lived_links() {
  ble::BleTimings t;
  // 600'000 ms is 600 s, far beyond the 179 s that the expiry test steps through before it looks
  // for the end.
  t.link_ttl_ms = 600'000;
  return t;
}

// Core a invites and core b is invited, with `invited` hearing b's side and the listener from
// arm_offer hearing a's. A test arms the offer first, since an invite without one is refused, and
// then starts the invite. The conversations run as tasks, so a successful command means only that
// they were started or answered; results are awaited with eventually.
class InviteBleSim : public ::testing::Test, protected qv::session::testing::EnrollBleCores {
 protected:
  InviteBleSim() : EnrollBleCores(long_lived_links()) {}
  void SetUp() override {
    open_cores();
    // Without a listener b would decline on the wire and no test would see a prompt. Tests that
    // reopen b hand the same listener to the reopen.
    register_enrollment_invite_listener(*b->session, invited);
  }
  std::shared_ptr<Heard> arm_offer() {
    auto heard = approving_inviter();
    auto url = start_enrollment_offer_ble(*a->session, heard);
    EXPECT_TRUE(url) << url.error().text;
    return heard;
  }
  bool offer_session_armed() {
    // The offer pointer is copied out of its slot first, and its session cell is then read outside
    // that callback. The result is false both without an offer and with an offer whose cell is
    // empty.
    auto offer = a->session->enroll_state().ble_offer.with([](const auto& s) { return s; });
    return offer && offer->session->with([](const auto& cell) { return cell.has_value(); });
  }
  std::string invite_b() {
    auto key = row_key(*a, *b);
    EXPECT_TRUE(key);
    // A missing row has already failed the test softly; the empty key lets the helper go on
    // without reading an empty optional. Fatal assertions cannot be used here because the function
    // returns a value.
    auto started = invite_device_to_account(*a->session, key.value_or(""));
    EXPECT_TRUE(started) << started.error().text;
    // Ends on a prompt or on a failure, and an empty id tells the caller that no prompt came. A
    // prompt heard earlier would satisfy this wait at once and its old id could be returned, so
    // call this once per test.
    EXPECT_TRUE(eventually([&] { return !invited->invites_heard().empty() || invited->ended(); }));
    auto heard = invited->invites_heard();
    return heard.empty() ? std::string() : heard.back().enroll_id;
  }

  // Steps the clock a second at a time, so the links' own keep-alive runs
  // as it would.
  void step_seconds(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      cores.clock().advance(1'000);
      // The real pause of 1 ms gives the runtime's threads a chance to act on each step. 179
      // simulated seconds cost roughly 0.2 s of waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<Heard> invited = std::make_shared<Heard>();
};

TEST_F(InviteBleSim, ADeviceWithoutAnAccountIsPromptedWithoutAChallengeAndAnAcceptJoinsTheAccount) {
  auto inviter = arm_offer();
  const std::string id = invite_b();
  ASSERT_FALSE(id.empty()) << invited->first_failure();
  const auto prompt = invited->invites_heard().at(0);
  // b has no pairing record for a, so the prompt shows the name carried by the invite itself.
  EXPECT_EQ(prompt.name, "desk");
  EXPECT_EQ(prompt.account_id, a->session->identity().current_account_id()->text());
  auto info = enrollment_invite_info(*b->session, id);
  ASSERT_TRUE(info);
  EXPECT_EQ(enroll_invite_info_json(*info), R"({"replaces_account":false,"current_handle":"","is_last_device":false})");
  // An id of the right length that is not pending gets no info and a refusal, and neither call
  // disturbs the open prompt: the accept below still works.
  EXPECT_FALSE(enrollment_invite_info(*b->session, std::string(32, '0')));
  EXPECT_EQ(decline_or(*b->session, std::string(32, '0')), "no pending invite for enroll_id");

  ASSERT_TRUE(accept_enrollment_invite(*b->session, id));
  ASSERT_TRUE(eventually([&] { return inviter->ended() && invited->ended(); }));
  ASSERT_EQ(invited->completed.size(), 1u) << invited->first_failure();
  ASSERT_EQ(inviter->completed.size(), 1u) << inviter->first_failure();
  // Both users must have been shown the same comparison string, or they would not be looking at
  // the same exchange.
  EXPECT_EQ(invited->sas, inviter->sas);
  EXPECT_EQ(b->session->identity().current_account_id()->text(), a->session->identity().current_account_id()->text());
  // The exchange over, the invite is no longer pending.
  EXPECT_EQ(decline_or(*b->session, id), "no pending invite for enroll_id");
}

TEST_F(InviteBleSim, TheInviterIsRefusedWithoutAnOfferOrARowAndHearsADecline) {
  // The offer is checked before the row: "anything" is no row key either, yet the refusal speaks
  // of the offer. With the offer armed, the next call gets as far as the lookup.
  EXPECT_EQ(invite_device_to_account(*a->session, "anything").error().text,
            "no armed enrollment offer; call start_enrollment_offer_ble first");
  auto inviter = arm_offer();
  EXPECT_EQ(invite_device_to_account(*a->session, "nobody").error().text, "no unified device with key nobody");

  const std::string id = invite_b();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(decide_enroll_invite(*b->session, id, 3));
  ASSERT_TRUE(eventually([&] { return inviter->ended(); }));
  // A decline reaches the inviter as an abort with this reason, so the check reads aborts and not
  // the failures.
  EXPECT_EQ(inviter->aborts(), std::vector<std::string>{"declined"});
  EXPECT_TRUE(offer_session_armed()) << "a decline leaves the offer armed";
  EXPECT_FALSE(b->session->identity().current_account_id());
}

TEST_F(InviteBleSim, ADeclinedInviteLetsGoOfItsLinkAndTheSameDeviceCanBeInvitedAgain) {
  auto inviter = arm_offer();
  const std::string first = invite_b();
  ASSERT_FALSE(first.empty()) << invited->first_failure();
  ASSERT_TRUE(decide_enroll_invite(*b->session, first, 3));
  ASSERT_TRUE(eventually([&] { return inviter->ended(); }));
  // The links here live for ten minutes: only the invite's own end lets go
  // of the one it dialed.
  ASSERT_TRUE(eventually([&] { return !a->link->any_live_link(); }));
  // invite_b would return immediately here, because the first prompt is still in the list. The
  // second invite is started by hand and the wait asks for a count of two.
  auto key = row_key(*a, *b);
  ASSERT_TRUE(key);
  auto again = invite_device_to_account(*a->session, *key);
  ASSERT_TRUE(again) << again.error().text;
  ASSERT_TRUE(eventually([&] { return invited->invites_heard().size() == 2u; })) << invited->first_failure();
  const std::string second = invited->invites_heard().back().enroll_id;
  EXPECT_EQ(second, first) << "the same armed offer is offered again";
  ASSERT_TRUE(accept_enrollment_invite(*b->session, second));
  // The decline has already made inviter->ended() true, so waiting on it would prove nothing; the
  // completion counts start at zero and show the second round.
  ASSERT_TRUE(eventually([&] { return inviter->completions() == 1u && invited->completions() == 1u; }))
      << inviter->first_failure() << " / " << invited->first_failure();
  EXPECT_EQ(b->session->identity().current_account_id()->text(), a->session->identity().current_account_id()->text());
}

TEST_F(InviteBleSim, APromptNobodyAnswersIsWithdrawnAtTheResponseBound) {
  auto inviter = arm_offer();
  const std::string id = invite_b();
  ASSERT_FALSE(id.empty());
  // At 179 s the prompt must still be open. The rest of the time passes in 100 ms steps until b's
  // listener hears the end.
  step_seconds(179);
  EXPECT_FALSE(invited->ended()) << invited->first_failure();
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(100);
    return invited->ended();
  }));
  ASSERT_EQ(invited->failed.size(), 1u);
  EXPECT_EQ(invited->failed[0].first, id);
  // The inviter's own wait has the same bound and closes the link it dialed
  // when it runs out: whichever side's bound is served first names the end.
  const std::string& why = invited->failed[0].second.text;
  EXPECT_TRUE(why == "the enrollment invite expired before an answer" || why == "the link to the inviting device ended")
      << why;
  // The expiry also removes the pending entry, so a late accept is refused and cannot start a
  // join.
  EXPECT_EQ(accept_enrollment_invite(*b->session, id).error().text, "no pending invite for enroll_id");
  EXPECT_FALSE(b->session->identity().current_account_id());
}

TEST_F(InviteBleSim, ADeviceWithAnAccountDeclinesAnInviterThatProvesNoPairingWithoutAPrompt) {
  qv::testing::LogCapture logs;
  crypto::ByteArray<32> other;
  other.fill(0x17);
  // The account is installed directly and the two devices are never paired. b therefore asks for a
  // pairing proof that a has no key to give.
  ASSERT_TRUE(qv::testing::install_test_account(b->session->identity_context(), other, "laptop"));
  const std::string before = b->session->identity().current_account_id()->text();
  auto inviter = arm_offer();
  auto key = row_key(*a, *b);
  ASSERT_TRUE(key);
  // invite_b does not fit here, as it expects a prompt; the end is awaited on the inviter's side.
  ASSERT_TRUE(invite_device_to_account(*a->session, *key));
  ASSERT_TRUE(eventually([&] { return inviter->ended(); }));
  EXPECT_EQ(inviter->aborts(), std::vector<std::string>{"declined"});
  EXPECT_TRUE(invited->invites_heard().empty());
  // The inviter hears "declined" for a user's answer as well, so the log line is what shows that
  // the missing proof was the cause.
  EXPECT_EQ(logs.count("enroll-invite declined on the wire: the inviter proved no pairing with this device"), 1u);
  EXPECT_EQ(b->session->identity().current_account_id()->text(), before);
  EXPECT_TRUE(offer_session_armed());
}

TEST_F(InviteBleSim, ThePairingKeyOfADeviceIsTheRecordsOnBothEndsAndNoneForTheOwnId) {
  EXPECT_FALSE(pairing_key_of(*b->session, a->link->identity().device_id)) << "no pairing yet";
  qv::testing::pair_by_digits(cores, *a, *b, std::make_shared<qv::testing::SafePairingListener>(),
                              std::make_shared<qv::testing::SafePairingListener>());
  const std::string a_id = a->link->identity().device_id;
  const std::string b_id = b->link->identity().device_id;
  // Each end keeps its own record, and one may have it before the other, so both lookups are
  // awaited before the keys are compared.
  ASSERT_TRUE(eventually([&] { return pairing_key_of(*b->session, a_id) && pairing_key_of(*a->session, b_id); }));
  auto at_b = pairing_key_of(*b->session, a_id);
  EXPECT_EQ(pairing_key_of(*a->session, b_id)->pairing_key, at_b->pairing_key);
  EXPECT_EQ(at_b->pairing_key.size(), 32u);
  // The own id gives none even now that b holds a pairing record, so the earlier empty result for
  // a is not what is tested here.
  EXPECT_FALSE(pairing_key_of(*b->session, b_id));
}

TEST_F(InviteBleSim, APairedDeviceWithAnAccountIsInvitedOverTheLinkUpShownThePairingsNameAndJoinsOnlyByAReplacingAccept) {
  qv::testing::LogCapture logs;
  crypto::ByteArray<32> other;
  other.fill(0x17);
  ASSERT_TRUE(qv::testing::install_test_account(b->session->identity_context(), other, "laptop"));
  ASSERT_NO_FATAL_FAILURE(reopen_b_paired_with_a(invited));
  const std::string a_id = a->link->identity().device_id;
  // B knows A under the name its user gave the pairing.
  {
    auto v = b->pairing->state()->lookup_pairing_record(a_id);
    ASSERT_TRUE(v);
    // The new name must differ from "desk", the one the invite carries; otherwise the check on the
    // prompt could not tell which of the two was shown.
    v->peer_name = "Ada's desk";
    b->pairing->state()->commit_pairing_record(crypto::hex_lower(v->pairing_id), *v);
  }
  auto record = pairing_key_of(*b->session, a_id);
  const std::string b_id = b->link->identity().device_id;
  auto inviter = arm_offer();
  // A peer of build 1 cannot serve link-enroll: the invite takes the dial,
  // which the link already up to it refuses.
  a->session->peer_compat().note_peer_compat(b_id, 1);
  // The dial's refusal comes back from the call itself. The offer stays usable, so the next invite
  // needs no new arm_offer.
  EXPECT_FALSE(invite_device_to_account(*a->session, *row_key(*a, *b)));
  EXPECT_EQ(logs.count("account invite: peer cannot serve link-enroll — using the dial path"), 1u);
  a->session->peer_compat().note_peer_compat(b_id, 2);

  // The link layer seals before the pairing's own state does: should the
  // ride still wait for that, its poll runs on the clock.
  ASSERT_TRUE(invite_device_to_account(*a->session, *row_key(*a, *b)));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(50);
    return !invited->invites_heard().empty() || invited->ended();
  }));
  const std::string id = invited->invites_heard().empty() ? std::string() : invited->invites_heard().back().enroll_id;
  ASSERT_FALSE(id.empty()) << invited->first_failure() << " / " << inviter->first_failure();
  // The pairing record's name, not the name the invite carries ("desk").
  EXPECT_EQ(invited->invites_heard().at(0).name, record->peer_name);
  auto info = enrollment_invite_info(*b->session, id);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->replaces_account);
  EXPECT_TRUE(info->is_last_device);

  // The refusal records no answer, so the same invite is still pending and decision 2 can be given
  // next.
  EXPECT_EQ(accept_enrollment_invite(*b->session, id).error().kind, ErrorKind::AccountExists);
  ASSERT_TRUE(decide_enroll_invite(*b->session, id, 2));
  ASSERT_TRUE(eventually([&] { return inviter->ended() && invited->ended(); }));
  ASSERT_EQ(invited->completed.size(), 1u) << invited->first_failure();
  ASSERT_EQ(inviter->completed.size(), 1u) << inviter->first_failure();
  EXPECT_EQ(b->session->identity().current_account_id()->text(), a->session->identity().current_account_id()->text());
  EXPECT_FALSE(b->session->revoked_mark().load());
  // Every line of the invite went out sealed.
  std::size_t plain = 0;
  // Counts the events that are both raw writes and of the link-enroll type; raw lines of other
  // types are allowed.
  for (const auto& e : logs.events())
    plain += e.message == "write turn taken for a raw line" && e.fields.find("ty=link-enroll") != std::string::npos;
  EXPECT_EQ(plain, 0u);
  // Zero raw lines would also be the result if nothing had been sent, so at least one sent enroll
  // line is required.
  EXPECT_GT(logs.count("enroll line sent over the link"), 0u);
}

TEST_F(InviteBleSim, AnInviteRightAfterAPairingRidesTheLinkOnceThePeerServesItAsThePairedPeers) {
  qv::testing::LogCapture logs;
  auto inviter = arm_offer();
  qv::testing::pair_by_digits(cores, *a, *b, std::make_shared<qv::testing::SafePairingListener>(),
                              std::make_shared<qv::testing::SafePairingListener>());
  const std::string b_id = b->link->identity().device_id;
  // Waits for the authenticated link alone and not for the seals, so the invite starts as early as
  // it can and may still have to wait for the peer.
  ASSERT_TRUE(eventually([&] { return a->link->authenticated_conn_matches("B-radio", b_id); }));
  ASSERT_TRUE(invite_device_to_account(*a->session, *row_key(*a, *b)));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(50);
    return !invited->invites_heard().empty() || inviter->ended();
  }));
  ASSERT_EQ(invited->invites_heard().size(), 1u) << inviter->first_failure();
  EXPECT_EQ(logs.count("account invite riding the control link already up to the target"), 1u);
  // b has no account, so the plain accept is enough, unlike for an invite that replaces one.
  ASSERT_TRUE(accept_enrollment_invite(*b->session, invited->invites_heard().at(0).enroll_id));
  ASSERT_TRUE(eventually([&] { return inviter->ended() && invited->ended(); }));
  ASSERT_EQ(invited->completed.size(), 1u) << invited->first_failure();
  EXPECT_EQ(b->session->identity().current_account_id()->text(), a->session->identity().current_account_id()->text());
}

TEST_F(InviteBleSim, AnInviteWaitsOnTheClockForThePeersSealBeforeRidingItsLinkAndDialsAtTheBound) {
  qv::testing::LogCapture logs;
  qv::testing::pair_by_digits(cores, *a, *b, std::make_shared<qv::testing::SafePairingListener>(),
                              std::make_shared<qv::testing::SafePairingListener>());
  const std::string b_id = b->link->identity().device_id;
  // Sealing must work both ways first. Dropping a's control state for b then takes away just a's
  // side while the link itself stays up.
  ASSERT_TRUE(eventually([&] { return seals(*a, *b) && seals(*b, *a); }));
  // As on the link before the peer's seal-salt advert came.
  auto services = pair_state::session_pair_state(*a->session);
  ASSERT_TRUE(services);
  (*services)->control->drop_peer_control_state(b_id);
  ASSERT_FALSE(seals(*a, *b));
  auto inviter = arm_offer();
  ASSERT_TRUE(invite_device_to_account(*a->session, *row_key(*a, *b)));
  // After 9 s the invite must still be waiting, so the bound lies beyond that. The 100 ms steps
  // that follow carry the clock across it.
  step_seconds(9);
  EXPECT_FALSE(inviter->ended()) << inviter->first_failure();
  // No advert within the bound: the dial, which the link already up refuses.
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(100);
    return inviter->ended();
  }));
  EXPECT_EQ(logs.count("account invite: the peer's seal-salt advert did not come within the ride bound"), 1u);
  // The invite call had already returned success when the wait began, so the dial's refusal can
  // reach the inviter only through the listener.
  EXPECT_EQ(inviter->failed.size(), 1u);
  EXPECT_TRUE(invited->invites_heard().empty());

  // The advert taken while the invite waits, the invite rides the link.
  ASSERT_TRUE(invite_device_to_account(*a->session, *row_key(*a, *b)));
  // One second is well inside the wait, which was still open at 9 s in the first round, so the
  // advert arrives while the invite is waiting.
  cores.clock().advance(1'000);
  pair_state::take_seal_salt_from_conn(*a->session, b_id, "B-radio");
  // inviter->ended() is already true from the failed first round and cannot serve as a way out of
  // this loop.
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(50);
    return !invited->invites_heard().empty();
  })) << inviter->first_failure();
  // The count covers both invites: the first one dialed and never rode, so the single event
  // belongs to the second.
  EXPECT_EQ(logs.count("account invite riding the control link already up to the target"), 1u);
}

TEST_F(InviteBleSim, ASecondInviteWhileThePromptIsOpenIsDeclinedOnTheWire) {
  qv::testing::LogCapture logs;
  auto first_offer = arm_offer();
  const std::string id = invite_b();
  ASSERT_FALSE(id.empty());
  // A third device of the same account invites B as well.
  BleCore& c = cores.add("C-radio", {}, {.pairing = true});
  // c is put into a's account directly and then reopened, so that its session starts with that
  // account and can arm an offer of its own.
  ASSERT_TRUE(qv::testing::enroll_test_device(a->session->identity_context(), c.session->identity_context(), "tab"));
  cores.reopen(c);
  qv::testing::start_paired_control(c);
  // c can invite b only after b has appeared in c's own device list, since the row's key is the
  // argument.
  ASSERT_TRUE(eventually([&] { return row_key(c, *b).has_value(); }));
  // A plain listener is enough for c: b declines before there is anything to approve.
  auto second = std::make_shared<Heard>();
  ASSERT_TRUE(start_enrollment_offer_ble(*c.session, second));
  ASSERT_TRUE(invite_device_to_account(*c.session, *row_key(c, *b)));
  ASSERT_TRUE(eventually([&] { return second->ended(); }));
  EXPECT_EQ(second->aborts(), std::vector<std::string>{"declined"});
  // The second invite was turned away before b's listener heard of it, so the user still sees one
  // prompt.
  EXPECT_EQ(invited->invites_heard().size(), 1u);
  // b logs the refusal from its own task, which may come later than the decline heard by c, so the
  // log is polled.
  EXPECT_TRUE(eventually([&] {
    return logged_with(logs, "inbound enroll-invite ended with an error", "an enrollment invite is already pending");
  }));
  // The first prompt is still open.
  EXPECT_TRUE(enrollment_invite_info(*b->session, id));
}

TEST_F(InviteBleSim, LeavingTheAccountDropsTheParkedInvitesAndDeclinesTheShownOne) {
  auto inviter = arm_offer();
  const std::string id = invite_b();
  ASSERT_FALSE(id.empty()) << invited->first_failure();
  // b has no account yet, and the teardown must still withdraw the prompt: a hears the decline and
  // the id can no longer be answered.
  sign_out_teardown(*b->session);
  ASSERT_TRUE(eventually([&] { return inviter->ended(); }));
  EXPECT_EQ(inviter->aborts(), std::vector<std::string>{"declined"});
  EXPECT_FALSE(enrollment_invite_info(*b->session, id));
  EXPECT_EQ(decline_or(*b->session, id), "no pending invite for enroll_id");
  EXPECT_FALSE(b->session->identity().current_account_id());

  // An invite of A still waiting for its dial to come up.
  auto waiting = std::make_shared<Heard>();
  enroll::InviteContext parked;
  // The id's 16 bytes of 0x42 become the 32 hex digits "4242…42" that the listener is expected to
  // hear below.
  parked.enroll_id.fill(0x42);
  parked.listener = waiting;
  // The invite is placed in the map under a BLE address without a dial, so no link can take it and
  // the teardown is what ends it. The test keeps its own pointer to the listener because the
  // context is moved away.
  a->session->enroll_state().parked_invites.with([&](auto& m) { m.insert_or_assign("C-radio", std::move(parked)); });
  sign_out_teardown(*a->session);
  EXPECT_TRUE(a->session->enroll_state().parked_invites.with([](const auto& m) { return m.empty(); }));
  // Read without waiting: the teardown empties the map and tells each parked invite's listener
  // before it returns.
  ASSERT_EQ(waiting->failed.size(), 1u);
  EXPECT_EQ(waiting->failed[0].first, "42424242424242424242424242424242");
  EXPECT_EQ(waiting->failed[0].second.kind, ErrorKind::Cancelled);
}

}  // namespace session_invite_sim_test_detail
}  // namespace qv::session
