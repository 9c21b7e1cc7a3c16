// Sends whose control anchor is the BLE link, between two cores on the
// simulated medium; every scenario runs once with each radio.
//
// Two devices of one account that proved themselves on their link with their
// certificates (sibling authentication): the ladder opens the BLE anchor and
// keys the session from the link (no further key exchange), the sender's candidates go out on the link in the clear, the
// receiver serves the session keyed the same way, every later line is sealed,
// the path pick confirms the LAN data path and the files arrive with nobody
// asked.
//
// Two paired devices: the exchange runs on the paired link, the receiving
// user is asked once, the files arrive.
#include <future>

#include <gtest/gtest.h>

#include "core/services/nearby/mirror/control_mirror.h"

#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_test_devices_internal.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/ble_candidates_route.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/sibling_auth.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/recording_pairing_listener.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"

namespace qv::nearby {
namespace detail_ble_anchor_send_net_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::read_all;
namespace fs = std::filesystem;
using sibling_link_test::ladder_while_clock_runs;
using sibling_link_test::start_link;
using sibling_link_test::write_file;

// The kinds of the lines written toward `conn` (the radio address of the
// line's far end), past the link's own opening lines.
std::vector<std::string> line_kinds(const qv::testing::LogCapture& logs, std::string_view conn) {
  std::vector<std::string> kinds;
  for (const auto& e : logs.events()) {
    if (e.message != "write turn taken for a raw line") continue;
    if (e.fields.find("conn=" + std::string(conn)) == std::string::npos) continue;
    const auto at = e.fields.find("ty=");
    if (at != std::string::npos) kinds.push_back(e.fields.substr(at + 3, e.fields.find_first_of(" ,}", at + 3) - at - 3));
  }
  std::erase_if(kinds, [](const std::string& k) { return k == "mtu-adv"; });
  return kinds;
}

struct BleCertLinkSend : ::testing::TestWithParam<CoreRadio> {
  BleCertLinkSend() : cores({}, {}, GetParam()) {}
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  // Each end receives: A dialed the link, B answered it.
  struct Receiving {
    std::shared_ptr<CountingReceiveListener> listener = std::make_shared<CountingReceiveListener>();
    std::unique_ptr<sessions::CoreReceiver> rx;
  };
  Receiving at_a, at_b;

  static std::string id(BleCore& c) { return c.link->identity().device_id; }

  // Two devices of one account on an authenticated link.
  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    sibling_link_test::link_siblings(cores, *a, *b);
    if (HasFatalFailure()) return;
    for (auto [core, receiving] : {std::pair{a, &at_a}, std::pair{b, &at_b}}) {
      ASSERT_TRUE(session::session_set_download_dir(*core->session, core->dir->path() / "downloads"));
      auto started = sessions::start_receiver(*core->session, receiving->listener, sessions::core_road_test::loopback_options());
      ASSERT_TRUE(started) << started.error().text;
      receiving->rx = std::move(*started);
    }
  }
  void TearDown() override {
    for (Receiving* r : {&at_a, &at_b})
      if (r->rx) r->rx->stop();
  }

  Result<sessions::SendSessionHandle> send_over_ladder(BleCore& from, const Receiving& to, OwnDeviceSend send) {
    CoreNearbyHostOptions o;
    o.peer_data_port = to.rx->data_addr()->port;
    return ladder_while_clock_runs(cores, std::make_shared<CoreNearbyHost>(from.session, o), std::move(send));
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, BleCertLinkSend, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor), ::qv::testing::CoreRadioName{});

// Either end may send over the link: the dialing side reads the lines the
// answering side writes after the authentication as the answering side reads
// the dialing side's.
TEST_P(BleCertLinkSend, TheBleAnchorCarriesTheSessionKeyedFromTheLink) {
  struct Case {
    const char* name;
    BleCore* from;
    BleCore* to;
    Receiving* receiving;
  };
  for (const Case& c : {Case{"the dialing side sends", a, b, &at_b}, Case{"the answering side sends", b, a, &at_a}}) {
    SCOPED_TRACE(c.name);
    const fs::path one = write_file(c.from->dir->path(), "one.bin", 300'000);
    const fs::path two = write_file(c.from->dir->path(), "two.bin", 7);
    auto files = sessions::describe_send_files({one, two}, 64 * 1024);
    ASSERT_TRUE(files);
    OwnDeviceSend send;
    send.peer = id(*c.to);
    send.files = *files;
    send.listener = std::make_shared<sessions::send_test::RecordingListener>();
    qv::testing::LogCapture logs;
    auto handle = send_over_ladder(*c.from, *c.receiving, send);
    ASSERT_TRUE(handle) << handle.error().text;
    EXPECT_EQ(logs.count("cert-link candidates accepted — serving the session on the link"), 1u);
    // No certificate hello went out for the send.
    for (const auto& e : logs.events()) EXPECT_EQ(e.fields.find("ty=session-hello"), std::string::npos);

    auto started = sessions::start_core_transfer(*c.from->session, *handle, sessions::CoreTransferRequest{send.files});
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(eventually([&] {
      cores.clock().advance(20);
      return c.receiving->listener->completed() == 2;
    }));
    EXPECT_EQ(read_all(c.to->dir->path() / "downloads" / "one.bin"), read_all(one));
    EXPECT_EQ(read_all(c.to->dir->path() / "downloads" / "two.bin"), read_all(two));
    EXPECT_EQ(c.receiving->listener->failed(), 0);
    EXPECT_EQ(sessions::session_services(*c.to->session)->consents().size(), 0u);
    // On the link: the sender's candidates in the clear, then sealed lines
    // only, both ways (how many depends on when the probe's LAN line takes
    // over the session's control through its mirror).
    for (const std::string& toward : {c.to->address, c.from->address}) {
      const bool out = toward == c.to->address;
      const auto kinds = line_kinds(logs, toward);
      ASSERT_GE(kinds.size(), out ? 2u : 1u) << toward;
      if (out) EXPECT_EQ(kinds.front(), "candidates");
      const auto sealed = static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "sealed"));
      EXPECT_EQ(sealed, out ? kinds.size() - 1 : kinds.size()) << toward;
    }
  }
}

// The answering side refuses a certificate hello it cannot take, before any
// key exchange; a hello it took once is a replay the second time.
TEST_P(BleCertLinkSend, TheAnsweringSideRefusesWhatItCannotTake) {
  auto a_creds = core_nearby_host(a->session)->local_kex_credentials();
  ASSERT_TRUE(a_creds);
  auto own = std::make_shared<KexCredentials>(std::move(*a_creds));
  kex_test::TestAccountKeys other_account;
  auto stranger = other_account.device("Mallory");
  const auto hello_of = [](const KexCredentials& creds, std::function<void(wires::SessionHello&)> bend) {
    const sessions::SessionId sid = crypto::random_array<16>();
    auto eph = new_kex_ephemeral(creds, sid);
    EXPECT_TRUE(eph);
    wires::SessionHello h = kex_hello(creds, *eph, sid, KexTrust{OwnAccountTrust{}}, std::nullopt);
    if (bend) bend(h);
    return h;
  };
  const auto answer = [&](wires::SessionHello h) {
    ble::LinkHandoff line{"A-radio", "A-radio", "", b->link->ble_raw_conn_for("A-radio")};
    return b->session->runtime()->block_on(answer_ble_link_auth(b->session, std::move(line), id(*a), std::move(h)));
  };
  struct Case {
    const char* name;
    wires::SessionHello hello;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a session id that is not 32 hex digits", hello_of(*own, [](auto& h) { h.session_id.pop_back(); }),
       "sibling auth: bad session id in same-account hello"},
      {"another account's device", hello_of(*stranger, nullptr),
       "sibling auth: cert verifies under neither our account nor a pinned friend"},
      {"a hello naming the paired lane", hello_of(*own, [](auto& h) { h.tier = wires::PeerTier::Paired; }),
       "sibling auth: hello names trust lane paired but it resolves as our own account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = answer(c.hello);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
  }
  const wires::SessionHello once = hello_of(*own, nullptr);
  ASSERT_TRUE(answer(once));
  Status again = answer(once);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "sibling auth: replayed same-account session-hello (C.1 replay cache)");
}

// Answers every consent card the receiving core raises, from the card's own
// call.
class AcceptingCards final : public sessions::IncomingNearbyListener {
 public:
  explicit AcceptingCards(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}
  void on_incoming_nearby_session(sessions::IncomingNearbySession s, std::vector<transfer::FileMeta>,
                                  sessions::CommittedOffsets) override {
    cards_.fetch_add(1);
    sessions::core_road_test::accept_nearby_card_soon(core_, s.session_id);
  }
  void on_quick_share_incoming(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>) override {}
  int cards() const { return cards_.load(); }

 private:
  std::weak_ptr<session::CoreSession> core_;
  std::atomic<int> cards_{0};
};

// Two devices paired over the medium by their six digits, B receiving.
struct BlePairedSend : ::testing::TestWithParam<CoreRadio> {
  BlePairedSend() : cores({}, {}, GetParam()) {}
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<qv::testing::SafePairingListener> la = std::make_shared<qv::testing::SafePairingListener>();
  std::shared_ptr<qv::testing::SafePairingListener> lb = std::make_shared<qv::testing::SafePairingListener>();
  std::shared_ptr<CountingReceiveListener> rx_listener = std::make_shared<CountingReceiveListener>();
  std::shared_ptr<AcceptingCards> cards;
  std::unique_ptr<sessions::CoreReceiver> rx;

  static std::string id(BleCore& c) { return c.link->identity().device_id; }

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    start_link(*a, la);
    start_link(*b, lb);
    ASSERT_TRUE(eventually([&] {
      for (const auto& s : b->sightings())
        if (s.peer_key == "A-radio") return true;
      return false;
    }));
    auto routing_hears_a = [&] {
      auto routing = session_nearby_routing_if_made(*b->session);
      if (!routing) return false;
      for (const auto& row : routing->registry().snapshot())
        if (row.ble_token == a->visible_key && row.ble_addr) return true;
      return false;
    };
    ASSERT_TRUE(eventually(routing_hears_a));
    auto pid = b->pairing->begin_pairing_over_ble(a->visible_key);
    ASSERT_TRUE(pid) << pid.error().text;
    ASSERT_TRUE(eventually([&] {
      return la->read([](auto& l) { return l.sas.size() == 1; }) && lb->read([](auto& l) { return l.sas.size() == 1; });
    }));
    const auto digits = lb->read([](auto& l) { return l.sas.at(0); });
    ASSERT_TRUE(b->pairing->confirm_pairing_sas(*pid, digits));
    ASSERT_TRUE(a->pairing->confirm_pairing_sas(*pid, digits));
    ASSERT_TRUE(eventually([&] {
      return b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio");
    }));

    ASSERT_TRUE(session::session_set_download_dir(*b->session, b->dir->path() / "downloads"));
    cards = std::make_shared<AcceptingCards>(b->session);
    sessions::register_incoming_nearby_listener(*b->session, cards);
    auto started = sessions::start_nearby_only_receiver(*b->session, rx_listener, cards,
                                                        sessions::core_road_test::loopback_options());
    ASSERT_TRUE(started) << started.error().text;
    rx = std::move(*started);
  }
  void TearDown() override {
    if (rx) rx->stop();
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, BlePairedSend, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor), ::qv::testing::CoreRadioName{});

TEST_P(BlePairedSend, TheExchangeRunsOnThePairedLink) {
  const fs::path one = write_file(a->dir->path(), "one.bin", 200'000);
  auto files = sessions::describe_send_files({one}, 64 * 1024);
  ASSERT_TRUE(files);
  OwnDeviceSend send;
  send.peer = id(*b);
  send.files = *files;
  send.listener = std::make_shared<sessions::send_test::RecordingListener>();
  CoreNearbyHostOptions o;
  o.peer_data_port = rx->data_addr()->port;
  qv::testing::LogCapture logs;
  auto handle = ladder_while_clock_runs(cores, std::make_shared<CoreNearbyHost>(a->session, o), send);
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_EQ(logs.count("send ladder: this rung carried the send"), 1u);
  EXPECT_EQ(cards->cards(), 1);
  auto started = sessions::start_core_transfer(*a->session, *handle, sessions::CoreTransferRequest{send.files});
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return rx_listener->completed() == 1;
  }));
  EXPECT_EQ(read_all(b->dir->path() / "downloads" / "one.bin"), read_all(one));
  EXPECT_EQ(rx_listener->failed(), 0);
  // On the link, as on a LAN line: candidates and the certless hello in the
  // clear; the answer leads with its seal-salt, and everything after each
  // side's opening is sealed. From the answer on, the session talks through
  // its mirror, whose LAN probe line is preferred to the link.
  const auto out = line_kinds(logs, "B-radio");
  const auto back = line_kinds(logs, "A-radio");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 2),
            (std::vector<std::string>{"candidates", "session-hello"}));
  for (std::size_t i = 2; i < out.size(); ++i) EXPECT_NE(out[i], "probe-proof") << i;
  ASSERT_GE(back.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(back.begin(), back.begin() + 3),
            (std::vector<std::string>{"candidates", "seal-salt", "sealed"}));
  for (std::size_t i = 3; i < back.size(); ++i) EXPECT_NE(back[i], "probe-ack") << i;
  auto mirror = std::dynamic_pointer_cast<ControlMirror>(handle->session()->control);
  ASSERT_TRUE(mirror);
  const auto wires = mirror->wires();
  ASSERT_EQ(wires.size(), 2u);
  EXPECT_EQ(wires[0].kind, WireKind::Ble);
  EXPECT_EQ(wires[1].kind, WireKind::Lan);
}

}  // namespace detail_ble_anchor_send_net_test
}  // namespace qv::nearby
