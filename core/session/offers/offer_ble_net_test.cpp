// Offers over BLE between two devices of one account on a proven link of the
// simulated medium, with no account server and no LAN address on record:
// the offer reaches the sibling over the link alone, its answer comes back
// the same way, and an accept whose server leg fails stands because the
// sender heard it over BLE.
#include "core/session/offers/offer_ble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "core/services/control/control_service.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/pending_sends.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/offers/offer_net_fixture_internal.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/session/transfer_history.h"
#include "core/transfer/file_meta.h"

namespace qv::session {
namespace offer_ble_net_test_detail {

using offer_net_test_detail::RecordingOffers;
using qv::testing::eventually;

struct OfferBleNet : ::testing::Test {
  ::qv::testing::BleCores cores;
  ::qv::testing::BleCore* a = nullptr;
  ::qv::testing::BleCore* b = nullptr;
  std::shared_ptr<RecordingOffers> a_seen = std::make_shared<RecordingOffers>();
  std::shared_ptr<RecordingOffers> b_seen = std::make_shared<RecordingOffers>();
  std::vector<offers::OfferSendJob> sent;  // the sender's post-accept sends
  std::mutex sent_mu;

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    ASSERT_NO_FATAL_FAILURE(nearby::sibling_link_test::link_siblings(cores, *a, *b));
    a->session->set_offer_listener(a_seen);
    b->session->set_offer_listener(b_seen);
    std::filesystem::create_directories(dir.path() / "downloads");
    ASSERT_TRUE(session_set_download_dir(*b->session, dir.path() / "downloads"));
    std::ofstream(dir.path() / "notes.txt") << "twelve bytes";
    a->session->offers().book->send_attempt.with([&](offers::OfferSendAttempt& seam) {
      seam = [this](CoreSession&, const offers::OfferSendJob& job, const std::shared_ptr<sessions::SendListener>&) -> Status {
        std::lock_guard lock(sent_mu);
        sent.push_back(job);
        return {};
      };
    });
  }
  static std::string id(::qv::testing::BleCore& c) { return c.session->identity().current_device_id()->text(); }

  std::string offer() {
    auto meta = transfer::file_meta_of(dir.path() / "notes.txt", transfer::kDefaultBlockSize);
    EXPECT_TRUE(meta);
    CreateOfferRequest r;
    r.to_account = a->session->identity().current_account_id()->text();
    r.files.push_back(sessions::SendFile{*meta, dir.path() / "notes.txt"});
    r.target_device = id(*b);
    auto made = create_transfer_offer_core(*a->session, std::move(r));
    EXPECT_TRUE(made) << (made ? "" : debug_qv_error(made.error()));
    return made.value_or("");
  }
  // Lines the stepped medium carries once its clock moves.
  template <class P>
  bool medium_until(P pred) {
    return eventually([&] {
      cores.clock().advance(20);
      return pred();
    });
  }
  std::int64_t lane_hold(const std::string& offer_id) {
    return a->session->offers().pending.with([&](const offers::PendingSends& t) {
      const auto* p = offers::find_pending_send(t, offer_id);
      return p ? p->lane_hold_ms : -1;
    });
  }

  qv::testing::TempDir dir;
};

TEST_F(OfferBleNet, AnOfferAndItsAcceptCrossTheLinkWithoutAServer) {
  const std::string offer_id = offer();
  ASSERT_EQ(offer_id.size(), 32u) << "serverless";
  ASSERT_TRUE(medium_until([&] { return b_seen->count("incoming " + offer_id + " notes.txt") == 1; }))
      << ::testing::PrintToString(b_seen->lines());
  // The line reached its device: the hold is the 30 s one.
  ASSERT_TRUE(eventually([&] {
    return lane_hold(offer_id) > static_cast<std::int64_t>(a->session->clock().mono_ms()) + 20'000;
  }));
  // Meanwhile the server's word that nobody of the account is online waits.
  EXPECT_FALSE(apply_offer_status(*a->session, offer_id, "receiver_unreachable"));
  EXPECT_EQ(a_seen->count("status " + offer_id + " receiver_unreachable"), 0u);

  // No server takes the answer; the BLE leg delivered it, so it stands.
  qv::testing::LogCapture logs;
  auto answered = respond_to_offer(*b->session, offer_id, true);
  ASSERT_TRUE(answered.has_value()) << answered.error().text;
  EXPECT_EQ(logs.count("server respond leg failed after the answer reached the sender over BLE \xe2\x80\x94 keeping the answer"),
            1u);
  EXPECT_TRUE(is_offer_answered(*b->session, offer_id));
  ASSERT_TRUE(medium_until([&] { return a_seen->count("status " + offer_id + " accepted") == 1; }))
      << ::testing::PrintToString(a_seen->lines());
  EXPECT_EQ(accept_device_of_offer(*a->session, offer_id), id(*b));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sent_mu);
    return sent.size() == 1;
  }));
}

TEST_F(OfferBleNet, ADeclineOverTheLinkEndsTheOfferAsDeclinedByThePeer) {
  const std::string offer_id = offer();
  ASSERT_TRUE(medium_until([&] { return b_seen->count("incoming " + offer_id + " notes.txt") == 1; }));
  ASSERT_TRUE(respond_to_offer(*b->session, offer_id, false).has_value());
  ASSERT_TRUE(medium_until([&] { return a_seen->count("status " + offer_id + " declined") == 1; }))
      << ::testing::PrintToString(a_seen->lines());
  // The row is written once the offer has ended, after the status was told.
  ASSERT_TRUE(eventually([&] { return find_history_record(*a->session, offer_id).has_value(); }));
  EXPECT_EQ(offer_has_ended(*a->session, offer_id), offers::OfferEnd::Declined);
  auto row = find_history_record(*a->session, offer_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status.kind, TransferStatus::Kind::Declined);
  std::lock_guard lock(sent_mu);
  EXPECT_TRUE(sent.empty());
}

// A sibling whose link went down but whose address the link keeps is a dial
// target of the push: the push arms its redial and waits, and once its radio
// is back the link comes up inside the push's budget and carries the offer,
// which then holds 30 s. A radio that stays off spends the budget and leaves
// the offer unheld, so the server's word applies again.
TEST_F(OfferBleNet, ThePushWaitsForTheRedialOfASiblingWhoseLinkWentDown) {
  struct Case {
    const char* name;
    bool radio_back;
  };
  const std::vector<Case> cases = {{"its radio is back", true}, {"its radio stays off", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a->link->reconnect_peer_upsert(id(*b), b->address);
    cores.set_power(*b, false);
    ASSERT_TRUE(medium_until([&] { return !a->link->has_live_ble_conn(b->address) && !b->link->has_live_ble_conn(a->address); }));
    // The medium's clock runs ahead of the cores' real work (a sanitizer
    // build under load takes seconds to redial): a radio that is back gets a
    // budget no such run can spend, and one that stays off the product's own.
    a->session->offers().book->timings.with([&](offers::OfferTimings& t) {
      t.ble_push_budget_ms = c.radio_back ? 3'600'000 : offers::OfferTimings{}.ble_push_budget_ms;
    });
    if (c.radio_back) cores.set_power(*b, true);
    qv::testing::LogCapture logs;
    const std::string offer_id = offer();
    const auto incoming = [&] { return b_seen->count("incoming " + offer_id + " notes.txt"); };
    if (c.radio_back) {
      ASSERT_TRUE(medium_until([&] { return incoming() == 1; })) << ::testing::PrintToString(b_seen->lines());
      EXPECT_EQ(logs.count("offer BLE lane: control link came up for this offer"), 1u);
      ASSERT_TRUE(eventually([&] {
        return lane_hold(offer_id) > static_cast<std::int64_t>(a->session->clock().mono_ms()) + 20'000;
      }));
      EXPECT_FALSE(apply_offer_status(*a->session, offer_id, "receiver_unreachable"));
      continue;
    }
    // The push's whole budget goes by on the stepped clock, a dial poll at a time.
    ASSERT_TRUE(eventually([&] {
      cores.clock().advance(250);
      return logs.count("offer BLE push skipped: the dial did not produce a control link inside the budget") == 1;
    }));
    ASSERT_TRUE(eventually([&] { return lane_hold(offer_id) == 0; }));
    EXPECT_EQ(incoming(), 0u);
    EXPECT_TRUE(apply_offer_status(*a->session, offer_id, "receiver_unreachable"));
    cores.set_power(*b, true);
  }
}

// A sibling the push can neither reach nor dial (its radio is off, so it
// was never sighted) costs nothing and leaves the offer unheld: the
// server's "receiver_unreachable" then applies at once.
TEST(OfferBleLane, AnOfferReachingNoDeviceLeavesNoHold) {
  ::qv::testing::BleCores cores;
  auto* a = &cores.add("A-radio", {}, {.pairing = true});
  auto* b = &cores.add("B-radio", {}, {.pairing = true});
  crypto::ByteArray<32> seed;
  seed.fill(0x41);
  ASSERT_TRUE(::qv::testing::install_test_account(a->session->identity_context(), seed, "alpha"));
  ASSERT_TRUE(::qv::testing::enroll_test_device(a->session->identity_context(), b->session->identity_context(), "beta"));
  cores.reopen(*a);
  cores.reopen(*b);
  ASSERT_NO_FATAL_FAILURE(nearby::sibling_link_test::start_link(*a, std::make_shared<::qv::testing::SafePairingListener>()));
  ASSERT_TRUE(a->session->roster()->add_cert(*b->session->identity().current_self_cert(), 1, 1'700'000'000'000).value_or(false));
  qv::testing::TempDir dir;
  std::ofstream(dir.path() / "notes.txt") << "twelve bytes";
  auto meta = transfer::file_meta_of(dir.path() / "notes.txt", transfer::kDefaultBlockSize);
  ASSERT_TRUE(meta);
  CreateOfferRequest r;
  r.to_account = a->session->identity().current_account_id()->text();
  r.files.push_back(sessions::SendFile{*meta, dir.path() / "notes.txt"});
  qv::testing::LogCapture logs;
  auto offer_id = create_transfer_offer_core(*a->session, std::move(r));
  ASSERT_TRUE(offer_id.has_value());
  const auto hold = [&] {
    return a->session->offers().pending.with([&](const offers::PendingSends& t) {
      const auto* p = offers::find_pending_send(t, *offer_id);
      return p ? p->lane_hold_ms : -1;
    });
  };
  ASSERT_TRUE(eventually([&] {
    return logs.count("offer BLE push skipped: no live link and no sighted dialable address (the server/LAN lanes cover "
                      "it)") == 1;
  }));
  ASSERT_TRUE(eventually([&] { return hold() == 0; }));
  EXPECT_TRUE(apply_offer_status(*a->session, *offer_id, "receiver_unreachable"));
}

TEST(OfferRespondMessage, OnlyADeclineCarriesItsReason) {
  const auto accepted = offer_respond_message("o1", "accepted");
  EXPECT_EQ(accepted.status, "accepted");
  EXPECT_EQ(accepted.reason, std::nullopt);
  const auto declined = offer_respond_message("o1", "declined");
  EXPECT_EQ(declined.offer_id, "o1");
  EXPECT_EQ(declined.reason, std::optional<std::string>("transfer"));
}

// The dialing side of a redialled link is seen as proven (what lets an offer
// waiting for the link seal its line at once) only once it holds the keys of
// that link's own exchange, the ones its peer opens with: were it seen
// proven a moment earlier, a line sealed then under the last link's keys
// would be dropped by the peer as tampered with, and the offer lost. Both
// ends may redial at once, and either may end up the dialing side: each
// end's row of the other is watched, and a row counts only while its link is
// one that end dialed.
struct ProvenAt {
  struct End {
    std::shared_ptr<control::ControlService> control;
    std::string id;
    bool dialed = false;  // this end's row of the other holds a link it dialed
  };
  End a, b;
  std::mutex mu;
  int proven = 0, with_the_peers_keys = 0;
  static void sink(const log::CapturedEvent& e, void* self) {
    auto& p = *static_cast<ProvenAt*>(self);
    if (e.message != "state table transition" || e.fields.find(" sm=ble_link ") == std::string::npos) return;
    // A's row of its link to B is keyed by B's id, and B's by A's.
    const bool a_row = e.fields.find(" id=" + p.b.id.substr(0, 16) + " ") != std::string::npos;
    const bool b_row = e.fields.find(" id=" + p.a.id.substr(0, 16) + " ") != std::string::npos;
    if (!a_row && !b_row) return;
    End& mine = a_row ? p.a : p.b;
    const End& theirs = a_row ? p.b : p.a;
    std::lock_guard l(p.mu);
    if (e.fields.find(" to=Some(Dialing) ") != std::string::npos) {
      mine.dialed = true;
    } else if (e.fields.find(" to=Some(Up) ") != std::string::npos &&
               (e.fields.find(" cause=inbound") != std::string::npos ||
                e.fields.find(" cause=bridged") != std::string::npos)) {
      // An inbound link, or one bridged from its radio address: the other end dialed it.
      mine.dialed = false;
    } else if (e.fields.find(" to=Some(UpAuth) ") != std::string::npos && mine.dialed) {
      const auto held = mine.control->cert_link_keys_of(theirs.id);
      const auto peers = theirs.control->cert_link_keys_of(mine.id);
      ++p.proven;
      if (held && peers && std::ranges::equal(held->link_secret.view(), peers->link_secret.view())) {
        ++p.with_the_peers_keys;
      }
    }
  }
};

TEST_F(OfferBleNet, ARedialledLinkIsProvenOnlyWithTheKeysOfItsOwnExchange) {
  ProvenAt at;
  auto a_state = pair_state::session_pair_state(*a->session);
  auto b_state = pair_state::session_pair_state(*b->session);
  ASSERT_TRUE(a_state && b_state);
  at.a.control = (*a_state)->control;
  at.b.control = (*b_state)->control;
  at.a.id = id(*a);
  at.b.id = id(*b);
  const auto before = at.a.control->cert_link_keys_of(at.b.id);
  ASSERT_TRUE(before);
  a->link->reconnect_peer_upsert(at.b.id, b->address);
  cores.set_power(*b, false);
  ASSERT_TRUE(medium_until([&] { return !a->link->has_live_ble_conn(b->address) && !b->link->has_live_ble_conn(a->address); }));
  log::set_test_sink(&ProvenAt::sink, &at);
  cores.set_power(*b, true);
  a->link->arm_auto_reconnect(at.b.id);
  const bool proven = medium_until([&] {
    std::lock_guard l(at.mu);
    return at.proven > 0;
  });
  log::set_test_sink(nullptr, nullptr);
  ASSERT_TRUE(proven);
  // The redial made new keys: the check below tells the two links apart.
  const auto after = at.a.control->cert_link_keys_of(at.b.id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(std::ranges::equal(before->link_secret.view(), after->link_secret.view()));
  std::lock_guard l(at.mu);
  EXPECT_EQ(at.with_the_peers_keys, at.proven);
}

}  // namespace offer_ble_net_test_detail
}  // namespace qv::session
