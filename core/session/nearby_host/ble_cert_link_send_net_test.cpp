// A send between two devices of one account whose BLE link certificates
// already authenticated: the ladder opens the BLE anchor and keys the session
// from the link (no key exchange), the sender's candidates go out on the link
// in the clear, the receiver serves the session keyed the same way, every
// later line of the session is sealed, the path pick confirms the LAN data
// path and the files arrive with nobody asked. Runs once with each radio.
#include <future>

#include <gtest/gtest.h>

#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/ble_candidates_route.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/recording_pairing_listener.h"

namespace qv::nearby {
namespace detail_ble_cert_link_send_net_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::read_all;
namespace fs = std::filesystem;

struct BleCertLinkSend : ::testing::TestWithParam<CoreRadio> {
  BleCertLinkSend() : cores({}, {}, GetParam()) {}
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<CountingReceiveListener> rx_listener = std::make_shared<CountingReceiveListener>();
  std::unique_ptr<sessions::CoreReceiver> rx;

  void start(BleCore& c) {
    ASSERT_TRUE(c.pairing);
    c.pairing->state()->set_pairing_listener(std::make_shared<qv::testing::SafePairingListener>());
    ASSERT_TRUE(c.link->start_ble_control("everyone"));
  }
  // What certificates prove of `c`, keyed by `secret`.
  static CertLinkBinding binding_of(BleCore& c, const crypto::ByteArray<32>& secret) {
    auto nearby = identity::keystore_nearby_identity(c.session->keystore());
    CertLinkBinding b;
    b.link_secret = crypto::SecretBytes::copy_of(secret);
    b.peer_key = nearby->device_public;
    b.peer_tls_fingerprint = crypto::sha256_digest(nearby->tls_cert_der);
    b.peer_name = c.address;
    b.peer_type = "desktop";
    return b;
  }
  static std::string id(BleCore& c) { return c.link->identity().device_id; }

  // Two devices of one account, each in the other's roster, B receiving, A's
  // link to B up and bound on both ends as a cert link under one secret.
  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    crypto::ByteArray<32> seed;
    seed.fill(0x41);
    ASSERT_TRUE(qv::testing::install_test_account(a->session->identity_context(), seed, "alpha"));
    ASSERT_TRUE(qv::testing::enroll_test_device(a->session->identity_context(), b->session->identity_context(), "beta"));
    cores.reopen(*a);
    cores.reopen(*b);
    start(*a);
    start(*b);
    for (auto [to, whom] : {std::pair{a, b}, std::pair{b, a}}) {
      auto cert = whom->session->identity().current_self_cert();
      ASSERT_TRUE(cert && to->session->roster());
      ASSERT_TRUE(to->session->roster()->add_cert(*cert, 1, 1'700'000'000'000).value_or(false));
    }
    ASSERT_TRUE(session::session_set_download_dir(*b->session, b->dir->path() / "downloads"));
    auto started = sessions::start_receiver(*b->session, rx_listener, sessions::core_road_test::loopback_options());
    ASSERT_TRUE(started) << started.error().text;
    rx = std::move(*started);

    ASSERT_TRUE(eventually([&] {
      for (const auto& s : a->sightings())
        if (s.peer_key == "B-radio") return true;
      return false;
    }));
    ASSERT_TRUE(a->link->ble_dial_peer("B-radio", false));
    ASSERT_TRUE(eventually([&] { return a->link->ble_raw_conn_for("B-radio") && b->link->has_live_ble_conn("A-radio"); }));
    // What a sibling authentication leaves on both ends.
    const auto secret = crypto::random_array<32>();
    ASSERT_TRUE(bind_authenticated_ble_link(*a->session, "B-radio", id(*b), binding_of(*b, secret)));
    ASSERT_TRUE(bind_authenticated_ble_link(*b->session, "A-radio", id(*a), binding_of(*a, secret)));
  }
  void TearDown() override {
    if (rx) rx->stop();
  }

  fs::path write_file(const std::string& name, std::size_t size) {
    const fs::path p = a->dir->path() / "outbox" / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 17) & 0xff));
    return p;
  }

  // The ladder on a thread of its own while the medium's clock moves on.
  Result<sessions::SendSessionHandle> send_over_ladder(OwnDeviceSend send) {
    CoreNearbyHostOptions o;
    o.peer_data_port = rx->data_addr()->port;
    auto host = std::make_shared<CoreNearbyHost>(a->session, o);
    auto running = std::async(std::launch::async, [host, send] { return run_nearby_send_ladder(host, send); });
    while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) cores.clock().advance(20);
    return running.get();
  }
};

std::string radio_name(const ::testing::TestParamInfo<CoreRadio>& info) {
  return info.param == CoreRadio::Direct ? "Direct" : "Actor";
}

INSTANTIATE_TEST_SUITE_P(Radios, BleCertLinkSend, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor), radio_name);

TEST_P(BleCertLinkSend, TheBleAnchorCarriesTheSessionKeyedFromTheLink) {
  const fs::path one = write_file("one.bin", 300'000);
  const fs::path two = write_file("two.bin", 7);
  auto files = sessions::describe_send_files({one, two}, 64 * 1024);
  ASSERT_TRUE(files);
  OwnDeviceSend send;
  send.peer = id(*b);
  send.files = *files;
  send.listener = std::make_shared<sessions::send_test::RecordingListener>();
  qv::testing::LogCapture logs;
  auto handle = send_over_ladder(send);
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_EQ(logs.count("cert-link candidates accepted — serving the session on the link"), 1u);
  // No certificate exchange ran on either end.
  EXPECT_EQ(logs.count("kex initiator: the anchor wire failed while awaiting the session-ack"), 0u);
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("session-hello received"), std::string::npos);

  auto started = sessions::start_core_transfer(*a->session, *handle, sessions::CoreTransferRequest{send.files});
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return rx_listener->completed() == 2;
  }));
  EXPECT_EQ(read_all(b->dir->path() / "downloads" / "one.bin"), read_all(one));
  EXPECT_EQ(read_all(b->dir->path() / "downloads" / "two.bin"), read_all(two));
  EXPECT_EQ(rx_listener->failed(), 0);
  EXPECT_EQ(sessions::session_services(*b->session)->consents().size(), 0u);
  // On the link, past each end's opening lines: the sender's candidates in
  // the clear, then sealed lines only, both ways.
  std::vector<std::string> kinds;
  for (const auto& e : logs.events()) {
    if (e.message != "write turn taken for a raw line") continue;
    const auto at = e.fields.find("ty=");
    if (at != std::string::npos) kinds.push_back(e.fields.substr(at + 3, e.fields.find_first_of(" ,}", at + 3) - at - 3));
  }
  std::erase_if(kinds, [](const std::string& k) { return k == "mtu-adv" || k == "seal-salt"; });
  ASSERT_GT(kinds.size(), 4u);  // the negotiation's four and the session's
  EXPECT_EQ(kinds.front(), "candidates");
  EXPECT_EQ(std::count(kinds.begin() + 1, kinds.end(), "sealed"), static_cast<long>(kinds.size() - 1));
}

}  // namespace detail_ble_cert_link_send_net_test
}  // namespace qv::nearby
