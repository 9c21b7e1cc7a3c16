// The two core sessions and the hub the signalling client's net tests share.
#pragma once

#include "core/session/server_signal/signal_session.h"

#include <gtest/gtest.h>
#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/sm/app_lifecycle_table.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/domain/crypto/ed25519.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/friends/contact_store.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/offer_stores.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/discovery/nearby_device.h"
#include "core/services/discovery/unified_registry.h"
#include "core/session/app_settings.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/recording_friend_listener_internal.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/presence/session_presence.h"
#include "core/session/account_link/own_devices_test_support_internal.h"
#include "core/session/roster_relabel/roster_devices.h"
#include "core/session/server_signal/recv_subscriptions.h"
#include "core/wires/server_signal/relay_transport.h"
#include "core/wires/server_signal/server_api_credentials.h"
#include "core/wires/server_signal/turn_credential_cache.h"
#include "testing/account_install.h"
#include "testing/account_server.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/joined_thread.h"
#include "testing/log_capture.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::session {
namespace detail_signal_session_net {

using qv::testing::eventually;

// The id is the SHA-256 of the device public key as 64 lower-case hex digits, the form in which
// the tests look a device up at the hub. Without an identity in the key store it is an empty
// string, so a caller sees a mismatch rather than an error.
inline std::string signal_device_id(CoreSession& core) {
  auto identity = identity::keystore_nearby_identity(core.keystore());
  return identity ? crypto::hex_lower(crypto::sha256_digest(identity->device_public)) : std::string();
}

// Two core sessions (A and B), each in a folder of its own, and the hub.
class SignalSessionNet : public ::testing::Test {
 protected:
  // The server starts before the sessions because url() reads its port. A failed ASSERT inside
  // open() only leaves open(), so the loop still goes on to the next session; GoogleTest then
  // skips the test body.
  void SetUp() override {
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    for (auto* c : {&a_, &b_}) open(*c);
  }
  // Takes the member itself by reference, since its address picks the folder: a_ gets "a",
  // anything else gets "b". A copy of a_ passed here would open B's folder.
  void open(std::shared_ptr<CoreSession>& c) {
    // Lets go of the old session before its folder is opened a second time, as give_a_an_account
    // does.
    c.reset();
    CoreSessionOptions o;
    // Both sessions share this one clock, so a single advance moves the timers of A and B
    // together.
    o.clock = &clock_;
    o.scratch_parent = scratch_.path();
    auto opened = open_core_session(dirs_.path() / (&c == &a_ ? "a" : "b"), o);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    c = std::move(*opened);
  }
  // A becomes the first device of an account of its own.
  void give_a_an_account() {
    crypto::ByteArray<32> seed;
    seed.fill(0x41);
    ASSERT_TRUE(qv::testing::install_test_account(a_->identity_context(), seed, "alpha").has_value());
    // Opens A again on the same folder, now holding the account. References and clients taken from
    // the earlier a_ must not be used past this point.
    open(a_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; }
  void store_url(CoreSession& core, std::string u) {
    // Fills the slot without connecting, which leaves the next on-demand call to open the client;
    // core_set_signal_server would connect first.
    core.signal_url_slot().with([&](std::optional<std::string>& slot) { slot = std::move(u); });
  }
  std::optional<std::string> stored_url(CoreSession& core) {
    return core.signal_url_slot().with([](const std::optional<std::string>& slot) { return slot; });
  }
  // `register` frames the hub took in from `device`.
  int registrations_at_hub(const std::string& device) { return server_->signal_frames_in(device, "register"); }

  // Declared first and so destroyed last: the sessions hold a raw pointer to it.
  qv::testing::SteppedClock clock_;
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  qv::testing::TempDir scratch_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<CoreSession> a_;
  std::shared_ptr<CoreSession> b_;
};


}  // namespace detail_signal_session_net
}  // namespace qv::session
