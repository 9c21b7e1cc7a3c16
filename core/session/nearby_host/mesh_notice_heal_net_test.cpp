// The seed-epoch exchange over a live sibling link, between two cores on the
// simulated medium: A and B proved each other over BLE while on one account
// key, then A removed a third device against the project's test account
// server, so A alone holds the new key. A's announce rides the link, the
// rest runs as notices at both ends (A dialed the link and reads B's answer
// on it), and B ends on A's key and epoch with no further dial.
#include <gtest/gtest.h>

#include <future>

#include "core/identity/cert/cert_envelope.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/session/nearby_host/mesh_notice.h"
#include "core/wires/control/control_codec.h"

#include "core/services/pairing/nearby_pairing.h"
#include "core/session/nearby_host/rotated_siblings_test_support_internal.h"
#include "core/session/nearby_host/rotation_test_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/seed_epoch_exchange.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/recording_pairing_listener.h"

namespace qv::nearby {
namespace detail_mesh_notice_heal_net_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
using session::rotation_test::account_key;
using session::rotation_test::epoch;

struct MeshNoticeHeal : sibling_link_test::RotatedSiblings {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enroll());
    // Proven on the one key both hold, before A rotates.
    ASSERT_NO_FATAL_FAILURE(sibling_link_test::prove_sibling_link(cores, *a, *b));
    ASSERT_NO_FATAL_FAILURE(rotate_c_out());
    ASSERT_NE(epoch(*b->session), epoch(*a->session));
  }

  std::string a_conn() { return a->link->lookup_ble_handle(id(*b)).value_or(""); }

  bool b_healed() {
    return account_key(*b->session) == account_key(*a->session) && epoch(*b->session) == epoch(*a->session);
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, MeshNoticeHeal, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

// A's exchange with B is only its announce on the link; B, behind, answers
// there with its own epoch, A reads the answer on the link it dialed and
// delivers its records and roster, and B installs both.
TEST_P(MeshNoticeHeal, AnAnnounceRidesTheLinkAndTheSiblingBehindIsHealedOverIt) {
  qv::testing::LogCapture logs;
  auto started = session::run_seed_epoch_exchange(a->session, core_nearby_host(a->session), id(*b));
  ASSERT_TRUE(started) << debug_qv_error(started.error());
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return b_healed();
  }));
  EXPECT_EQ(logs.count("seed-epoch MISMATCH over BLE: delivering rotation records to a sibling that is behind"), 1u);
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(20);
    auto roster = b->session->roster();
    return roster && !roster->snapshot().entries.contains(id(*c));
  }));
}

// What A, one rotation ahead, sends back for each announce: the records and
// its roster to a sibling behind, its own epoch to one ahead, nothing to an
// equal rev whatever its value and writer.
TEST_P(MeshNoticeHeal, AnAnnounceIsAnsweredByHowItsRevCompares) {
  const identity::RosterVersion ours = epoch(*a->session);
  identity::RosterVersion same = ours;
  same.value += 7;
  same.writer = "another-writer";
  identity::RosterVersion ahead = ours;
  ahead.rev += 1;
  struct Case {
    const char* name;
    identity::RosterVersion theirs;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"behind", epoch(*b->session), {"account-rotate", "roster-sync"}},
      {"equal rev", same, {}},
      {"ahead", ahead, {"seed-epoch"}},
  };
  for (const auto& k : cases) {
    std::vector<std::string> sent;
    std::optional<wires::ControlMessage> last;
    session::MeshNoticeReply reply = [&](const wires::ControlMessage& m) -> Status {
      sent.emplace_back(wires::control_message_type_name(m));
      last = m;
      return {};
    };
    auto served = a->session->runtime()->block_on(session::seed_epoch_over_ble(
        a->session, id(*b), wires::SeedEpoch{k.theirs}, reply, nullptr, nullptr, a->link->clock()));
    ASSERT_TRUE(served) << k.name << ": " << debug_qv_error(served.error());
    EXPECT_EQ(sent, k.sent) << k.name;
    if (auto* announce = last ? std::get_if<wires::SeedEpoch>(&*last) : nullptr) EXPECT_EQ(announce->epoch, ours) << k.name;
  }
}

// B is handed A's records and the roster that should follow never comes:
// B waits the roster's bound out on the clock, then installs the records
// without it.
TEST_P(MeshNoticeHeal, RecordsWhoseRosterNeverComesAreInstalledOnceItsBoundIsOver) {
  auto a_store = identity::load_rotation_store(a->session->identity(), a->session->data_dir());
  ASSERT_TRUE(a_store) << debug_qv_error(a_store.error());
  auto records = identity::rotation_store_records(**a_store, epoch(*b->session));
  ASSERT_FALSE(records.empty());
  auto waits = std::make_shared<session::MeshRosterWaits>();
  auto wait = waits->open(id(*a));
  session::MeshNoticeReply reply = [](const wires::ControlMessage&) -> Status {
    return fail(ErrorKind::Internal, "records need no reply");
  };
  const std::uint64_t bound_ends = cores.clock().mono_ms() + 5'000;
  auto served = std::async(std::launch::async, [&] {
    return b->session->runtime()->block_on(
        session::seed_epoch_over_ble(b->session, id(*a), wires::AccountRotate{wires::AccountRotateFrame{records}}, reply,
                                     wait, waits, cores.clock()));
  });
  ASSERT_TRUE(cores.clock().wait_for_sleeper(bound_ends));
  EXPECT_FALSE(b_healed());
  cores.clock().advance(5'000);
  while (served.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) cores.clock().advance(20);
  auto status = served.get();
  ASSERT_TRUE(status) << debug_qv_error(status.error());
  EXPECT_TRUE(b_healed());
}

// A notice gets nothing unless it rode a sibling's certificate link: one
// sealed on the link while the conn is proven as another device, one a
// sibling sent on a link no certificate key exchange proved, and one
// handed over from a cert link by a device that is no longer a sibling.
TEST_P(MeshNoticeHeal, ANoticeOffASiblingsCertLinkIsDroppedWithoutAReply) {
  constexpr const char* kDropped = "dropping a mesh notice read by a receive loop: not a sibling's BLE cert link";
  constexpr const char* kAnswered = "seed-epoch MISMATCH over BLE: delivering rotation records to a sibling that is behind";
  qv::testing::LogCapture logs;
  a->link->mark_conn_authenticated(a_conn(), std::string(64, 'e'));
  ASSERT_TRUE(b->link->send_sealed_on_conn(b->link->lookup_ble_handle(id(*a)).value_or(""), id(*a),
                                           wires::SeedEpoch{epoch(*b->session)}));
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return logs.count(kDropped) == 1;
  }));
  struct Handed {
    const char* name;
    std::string peer;
    bool cert_link;
  };
  const std::vector<Handed> handed = {
      {"a sibling off a cert link", id(*b), false},
      {"C, who left the account with the rotation", id(*c), true},
  };
  for (const auto& h : handed) {
    session::serve_mesh_notice(a->session, a_conn(), h.peer, h.cert_link, wires::SeedEpoch{epoch(*b->session)});
  }
  EXPECT_EQ(logs.count(kDropped), 1u + handed.size());
  for (int i = 0; i < 50; ++i) cores.clock().advance(20);
  EXPECT_EQ(logs.count(kAnswered), 0u);
  EXPECT_FALSE(b_healed());
}

// A sibling the server revoked may still sit in the roster A holds: it is
// no own device for all that, and none of its account notices is served,
// the one it seals on the live link included. C, whom A's rotation removed,
// is the one the rotation chain names.
TEST_P(MeshNoticeHeal, ARevokedSiblingIsNoOwnDeviceAndItsNoticesAreRefused) {
  constexpr const char* kDropped = "dropping a mesh notice read by a receive loop: not a sibling's BLE cert link";
  constexpr const char* kAnswered = "seed-epoch MISMATCH over BLE: delivering rotation records to a sibling that is behind";
  auto host = core_nearby_host(a->session);
  ASSERT_EQ(host->classify_device(id(*b)).value_or(kDeviceClassOther), kDeviceClassOwn);
  // B's certificate hello may heal while B is a sibling, never once it is revoked.
  wires::SessionHello b_hello;
  b_hello.device_cert = identity::encode_cert_envelope(*b->session->identity().current_self_cert());
  EXPECT_TRUE(host->heal_sibling_cert(b_hello).has_value());
  a->session->revoked_devices().with([&](auto& ids) { ids.insert(id(*b)); });
  EXPECT_EQ(host->classify_device(id(*b)).value_or(kDeviceClassOwn), kDeviceClassOther);
  EXPECT_TRUE(a->session->roster()->snapshot().entries.contains(id(*b)));
  EXPECT_FALSE(host->heal_sibling_cert(b_hello).has_value());

  qv::testing::LogCapture logs;
  ASSERT_TRUE(b->link->send_sealed_on_conn(b->link->lookup_ble_handle(id(*a)).value_or(""), id(*a),
                                           wires::SeedEpoch{epoch(*b->session)}));
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return logs.count(kDropped) == 1;
  }));
  const std::vector<wires::ControlMessage> notices = {
      wires::RosterSync{}, wires::AccountRotate{}, wires::SeedEpoch{epoch(*b->session)}};
  for (const auto& notice : notices) session::serve_mesh_notice(a->session, a_conn(), id(*b), true, notice);
  EXPECT_EQ(logs.count(kDropped), 1u + notices.size());
  for (int i = 0; i < 50; ++i) cores.clock().advance(20);
  EXPECT_EQ(logs.count(kAnswered), 0u);
  EXPECT_FALSE(b_healed());

  EXPECT_TRUE(a->link->removed_by_rotation_chain(id(*c)));
  EXPECT_FALSE(a->link->removed_by_rotation_chain(id(*b)));
}

}  // namespace detail_mesh_notice_heal_net_test
}  // namespace qv::nearby
