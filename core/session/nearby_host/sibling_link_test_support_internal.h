// Shared by the tests of sends whose control anchor is the BLE link between
// two cores on the simulated medium: bringing a core's link up, making two
// devices of one account siblings on an authenticated link, and running the
// send ladder while the medium's clock moves on.
#pragma once

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/services/nearby/send/own_device_send.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/recording_pairing_listener.h"

namespace qv::nearby::sibling_link_test {

// A file of `size` patterned bytes under `dir`/outbox.
inline std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& name, std::size_t size) {
  const std::filesystem::path p = dir / "outbox" / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 17) & 0xff));
  return p;
}

inline void start_link(::qv::testing::BleCore& c, std::shared_ptr<::qv::testing::SafePairingListener> l) {
  ASSERT_TRUE(c.pairing);
  c.pairing->state()->set_pairing_listener(std::move(l));
  c.pairing->state()->set_visibility_hook([] { return true; });
  ASSERT_TRUE(c.link->start_ble_control("everyone"));
}

inline std::string device_id_of(::qv::testing::BleCore& c) { return c.link->identity().device_id; }

// Two devices of one account, each in the other's roster, both links up and
// A in sight of B. Both cores are reopened on the way, as a new process
// would be.
inline void make_siblings(::qv::testing::BleCores& cores, ::qv::testing::BleCore& a, ::qv::testing::BleCore& b) {
  using ::qv::testing::eventually;
  crypto::ByteArray<32> seed;
  seed.fill(0x41);
  ASSERT_TRUE(::qv::testing::install_test_account(a.session->identity_context(), seed, "alpha"));
  ASSERT_TRUE(::qv::testing::enroll_test_device(a.session->identity_context(), b.session->identity_context(), "beta"));
  cores.reopen(a);
  cores.reopen(b);
  start_link(a, std::make_shared<::qv::testing::SafePairingListener>());
  start_link(b, std::make_shared<::qv::testing::SafePairingListener>());
  for (auto [to, whom] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto cert = whom->session->identity().current_self_cert();
    ASSERT_TRUE(cert && to->session->roster());
    ASSERT_TRUE(to->session->roster()->add_cert(*cert, 1, 1'700'000'000'000).value_or(false));
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : a.sightings())
      if (s.peer_key == b.address) return true;
    return false;
  }));
}

// A dials B and the link's cert-link arm proves each to the other with its
// certificate (sibling authentication).
// `since`: a capture begun earlier, for a link that may have come up on its
// own before this call; the link is still proved once.
inline void prove_sibling_link(::qv::testing::BleCores& cores, ::qv::testing::BleCore& a, ::qv::testing::BleCore& b,
                               const ::qv::testing::LogCapture* since = nullptr) {
  using ::qv::testing::eventually;
  std::optional<::qv::testing::LogCapture> own_logs;  // one capture at a time
  if (!since) own_logs.emplace();
  const ::qv::testing::LogCapture& auth_logs = since ? *since : *own_logs;
  a.link->note_ble_conn_peer(b.address, device_id_of(b));
  // Siblings in sight of each other dial on their own; a link one of them has
  // already dialled is the one proved below.
  const bool dialed = a.link->ble_dial_peer(b.address, false).has_value();
  ASSERT_TRUE(dialed || eventually([&] {
    cores.clock().advance(20);
    return a.link->has_live_ble_conn(b.address);
  }));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return a.link->ble_conn_is_authenticated(b.address) && b.link->ble_conn_is_authenticated(a.address);
  }));
  EXPECT_EQ(auth_logs.count("answered a BLE control-link authentication (cert KEX)"), 1u);
}

// Both, in order: two siblings on a link A dialed and both proved.
inline void link_siblings(::qv::testing::BleCores& cores, ::qv::testing::BleCore& a, ::qv::testing::BleCore& b) {
  make_siblings(cores, a, b);
  if (::testing::Test::HasFatalFailure()) return;
  prove_sibling_link(cores, a, b);
}

// Three devices of one account (`a` enrolled `b` and `c`), each of `a` and
// `b` holding all three in its roster, both links up and each seeing the
// other. Nothing is dialled.
inline void enroll_three_siblings(::qv::testing::BleCores& cores, ::qv::testing::BleCore& a, ::qv::testing::BleCore& b,
                                  ::qv::testing::BleCore& c) {
  crypto::ByteArray<32> seed;
  seed.fill(0x41);
  ASSERT_TRUE(::qv::testing::install_test_account(a.session->identity_context(), seed, "alpha"));
  ASSERT_TRUE(::qv::testing::enroll_test_device(a.session->identity_context(), b.session->identity_context(), "beta"));
  ASSERT_TRUE(::qv::testing::enroll_test_device(a.session->identity_context(), c.session->identity_context(), "gamma"));
  for (auto* core : {&a, &b, &c}) cores.reopen(*core);
  for (auto* to : {&a, &b}) {
    for (auto* whom : {&a, &b, &c}) {
      if (to == whom) continue;
      auto cert = whom->session->identity().current_self_cert();
      ASSERT_TRUE(cert && to->session->roster());
      ASSERT_TRUE(to->session->roster()->add_cert(*cert, 1, 1'700'000'000'000).value_or(false));
    }
  }
  start_link(a, std::make_shared<::qv::testing::SafePairingListener>());
  start_link(b, std::make_shared<::qv::testing::SafePairingListener>());
  ASSERT_TRUE(::qv::testing::eventually([&] {
    bool a_sees_b = false, b_sees_a = false;
    for (const auto& s : a.sightings()) a_sees_b |= s.peer_key == b.address;
    for (const auto& s : b.sightings()) b_sees_a |= s.peer_key == a.address;
    return a_sees_b && b_sees_a;
  }));
}

// The ladder on a thread of its own while the medium's clock moves on.
inline Result<sessions::SendSessionHandle> ladder_while_clock_runs(::qv::testing::BleCores& cores,
                                                                   std::shared_ptr<NearbyHost> host, OwnDeviceSend send) {
  auto running = std::async(std::launch::async, [host, send] { return run_nearby_send_ladder(host, send); });
  while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) cores.clock().advance(20);
  return running.get();
}

}  // namespace qv::nearby::sibling_link_test
