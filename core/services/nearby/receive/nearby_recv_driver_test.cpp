/*
 * Drives the receive driver through a scripted host and a fake control line, and checks what it
 * writes, which transfer keys it registers and how it ends. Each test builds a Rig, bends its
 * host, line or peer, then starts the driver, which runs until it finishes or parks on the wait
 * for the sender's next message. Later messages are pushed onto the line and time is moved by
 * hand; after either, the io_context is polled so that the coroutine can react. Anything the
 * driver reads from its inputs must be set before the start, since they are moved into it there.
 */
#include "core/services/nearby/receive/nearby_recv_driver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/services/nearby/scripted_nearby_host_internal.h"
#include "core/wires/control/control_kind.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/text_checks.h"

namespace qv::nearby {
namespace detail_nearby_recv_driver_test {

using qv::testing::FakeControlTransport;
using testing_support::ScriptedHost;

// A data plane that remembers the keys it was given.
struct KeyedDataPlane final : sessions::ReceiveDataPlane {
  // Filled by the driver alone; a test reads it to tell whether a session got as far as having its
  // key registered.
  std::map<transfer::SessionIdBytes, crypto::SecretBytes> keys;
  void register_session(const transfer::SessionIdBytes&, const crypto::ByteArray<32>&) override {}
  // Copies the key, since the view belongs to the caller. A second call for the same session
  // replaces the first key.
  void set_transfer_key(const transfer::SessionIdBytes& sid, crypto::KeyView key) override {
    keys[sid] = crypto::SecretBytes::copy_of(key);
  }
  void set_session_owner(const transfer::SessionIdBytes&, std::string) override {}
  void set_event_sink(const transfer::SessionIdBytes&, std::shared_ptr<ports::UploadSink>) override {}
  // Hands out a clone, so the stored key stays in place for a later lookup; an unknown session
  // gives nullopt.
  std::optional<crypto::SecretBytes> transfer_key(const transfer::SessionIdBytes& sid) const override {
    auto it = keys.find(sid);
    if (it == keys.end()) return std::nullopt;
    return it->second.clone();
  }
  std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes&,
                                                              const transfer::FileId&) const override {
    return std::nullopt;
  }
  void end_session(const transfer::SessionIdBytes&) override {}
  void end_session_keeping_partials(const transfer::SessionIdBytes&) override {}
};

// A record with just the fields these tests need to pass the gate: the peer's id, a random pairing
// key and a random ephemeral key. Its other fields keep their defaults, so a test that checks the
// hello itself needs a fuller record.
NearbyPeerRecord paired_record(const std::string& peer) {
  NearbyPeerRecord r;
  r.peer_device_id = peer;
  r.pairing_key = crypto::SecretBytes::copy_of(crypto::random_array<32>());
  r.peer_eph_pub = crypto::random_array<32>();
  return r;
}

// One receiving device and its line to one peer. The receiver context holds a bare pointer to the
// host's clock and the hello handler captures this Rig, so the Rig must stay in place for as long
// as the driver is parked.
struct Rig {
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::shared_ptr<FakeControlTransport> line = std::make_shared<FakeControlTransport>(
      qv::testing::FakeTransportFlags{.lan = true, .local = ports::SocketAddr{"10.0.0.2", 53318}});
  std::shared_ptr<KeyedDataPlane> data = std::make_shared<KeyedDataPlane>();
  std::shared_ptr<sessions::AdmissionContext> receiver = std::make_shared<sessions::AdmissionContext>();
  // 64 characters, the shape of a device id; the gate test swaps in a shorter text to stand for a
  // transport id.
  std::string peer = std::string(64, 'a');
  // 16 random bytes as 32 hex digits, the form that decode_hex_id16 turns back into the key of the
  // data plane's map.
  std::string sid = crypto::hex_lower(crypto::random_array<16>());
  boost::asio::io_context io;
  std::optional<Status> got;
  int hellos_served = 0;

  Rig() {
    // The registries and the receiver use the clock that step() advances, so budgets and the
    // window of completed sessions move together and no test waits in real time.
    receiver->registries = std::make_shared<sessions::ReceiverRegistries>(host->steps);
    receiver->data = data;
    receiver->clock = &host->steps;
  }
  void start() {
    NearbyRecvInputs in;
    in.session_id = sid;
    in.host = host;
    in.control = line;
    in.peer = peer;
    in.receiver = receiver;
    // Takes the place of the receiver's admission: it counts the hello and ends well, so the
    // driver's own result can be checked without running a data session.
    in.serve_hello = [this](std::shared_ptr<sessions::AdmissionContext>,
                            std::shared_ptr<ports::ControlTransport>) -> boost::asio::awaitable<Status> {
      ++hellos_served;
      co_return Status{};
    };
    qv::testing::spawn_awaitable(io, run_nearby_recv_driver(std::move(in)), got);
    drive();
  }
  void drive() {
    // poll() leaves the io_context stopped once it runs out of work, and a stopped context runs
    // nothing; without the restart a later push or clock step would go unnoticed.
    io.restart();
    io.poll();
  }
  void say(wires::ControlMessage m) {
    line->push(std::move(m));
    drive();
  }
  // Time is advanced before the poll, so a wait that falls due at exactly the new time is seen in
  // this call.
  void step(std::uint64_t ms) {
    host->steps.advance(ms);
    drive();
  }
  std::vector<wires::ControlMessage> sent() const { return line->sent(); }
};

// With no pairing record the driver has to end during start() in every case. A plain stranger
// alone is told "unknown-peer"; the other four end with an error and an empty line, because that
// answer would tell the peer its pairing is stale when this device can't say so.
TEST(NearbyRecvDriver, TheGateWithoutARecord) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set;
    std::string error;  // empty: ends well
    bool nack = false;
  };
  const std::vector<Case> cases = {
      {"a stranger", nullptr, "", true},
      {"a stranger mid-transfer",
       [](Rig& r) {
         // The row names another session, so it is the peer being busy at all, not this exchange,
         // that holds the answer back.
         r.host->table.set(r.peer, sm::PeerTransferRole::Sender, "other");
       },
       "device " + std::string(64, 'a') + " is mid-transfer — deferring the stale-pair unknown-peer NACK"},
      {"a device of this account",
       [](Rig& r) { r.host->device_class = kDeviceClassOwn; },
       "same-account KEX: roster peer opened the pairing (candidates) path with no pairing record — expected the "
       "same-account KEX (session-hello) path"},
      {"a friend's device",
       [](Rig& r) { r.host->friend_account = std::string(64, 'f'); },
       "device " + std::string(64, 'a') +
           " has a known account binding but reached the stranger (candidates) path — closing without an unknown-peer "
           "NACK"},
      {"a transport id", [](Rig& r) { r.peer = "ble-conn-7"; },
       "BLE transfer conn peer ble-conn-7 is an unresolved transport id (transient)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The plain stranger has no setter, and calling an empty std::function would throw.
    if (c.set) c.set(r);
    r.start();
    ASSERT_TRUE(r.got);
    if (c.error.empty()) {
      EXPECT_TRUE(*r.got) << r.got->error().text;
    } else {
      ASSERT_FALSE(*r.got);
      EXPECT_EQ(r.got->error().text, c.error);
    }
    const auto sent = r.sent();
    if (c.nack) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(std::get<wires::UnknownPeer>(sent[0]).session_id, r.sid);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // Refused or answered, a peer without a record must not leave a transfer key behind.
    EXPECT_TRUE(r.data->keys.empty());
  }
}

// A sender may repeat its candidates after the session has already ended well. The driver then
// finishes with success and writes nothing, so no second negotiation begins for files that have
// arrived.
TEST(NearbyRecvDriver, AnExchangeOfACompletedSessionIsAnsweredWithNothing) {
  Rig r;
  r.host->peer_record = paired_record(r.peer);
  // Entered before the start, under the decoded 16 bytes rather than the hex text, and stamped
  // with the same clock the driver's receiver uses.
  r.receiver->registries->driver_window.insert(*sessions::decode_hex_id16(r.sid), r.host->steps.mono_ms());
  r.start();
  ASSERT_TRUE(r.got);
  EXPECT_TRUE(*r.got);
  EXPECT_TRUE(r.sent().empty());
}

// Pins each budget to the millisecond. For the LAN line the clock goes to 19'999 and the driver
// must still wait; one more step of 20'000 - 19'999 = 1 ms must end it with the 20s text. BLE gets
// 90 s, and a path hold stretches the LAN wait to 120 s.
TEST(NearbyRecvDriver, TheNegotiationBudgetAndThePathHold) {
  struct Case {
    const char* name;
    bool ble;
    bool hold;
    std::uint64_t still_waiting_at;  // ms after the reply
    // Counted from the reply like the field above, so the second step is the difference of the
    // two.
    std::uint64_t ended_by;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a LAN line", false, false, 19'999, 20'000, "rung-peek: no rung selected within 20s"},
      {"a BLE line", true, false, 89'999, 90'000, "rung-peek: no rung selected within 90s"},
      {"a path hold", false, true, 119'999, 120'000, "rung-peek: no rung selected within 120s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Replaced before start(), which hands the line to the driver. The local address is kept for
    // BLE too, so both kinds of line have one candidate to offer.
    r.line = std::make_shared<FakeControlTransport>(qv::testing::FakeTransportFlags{
        .ble = c.ble, .lan = !c.ble, .local = ports::SocketAddr{"10.0.0.2", 53318}});
    r.host->peer_record = paired_record(r.peer);
    r.start();
    ASSERT_EQ(r.sent().size(), 1u);
    EXPECT_EQ(std::get<wires::Candidates>(r.sent()[0]).candidates.size(), 1u);
    // The probe of the sender's path pick finds the session's key.
    EXPECT_TRUE(r.data->transfer_key(*sessions::decode_hex_id16(r.sid)));
    // Said before the clock moves, so the 120 s count from the same instant as the reply.
    if (c.hold) r.say(wires::PathHold{r.sid});
    r.step(c.still_waiting_at);
    EXPECT_FALSE(r.got);
    r.step(c.ended_by - c.still_waiting_at);
    ASSERT_TRUE(r.got);
    ASSERT_FALSE(*r.got);
    EXPECT_EQ(r.got->error().text, c.error);
  }
}

// While the driver is parked on one session, candidates under a new id must move it to that
// session: a fresh answer, a fresh key, and the hello that follows served under the new id, all
// within the same coroutine.
TEST(NearbyRecvDriver, ANewExchangeSupersedesTheParkedOneOnce) {
  Rig r;
  r.host->peer_record = paired_record(r.peer);
  ::testing::internal::CaptureStderr();
  r.start();
  const std::string next = crypto::hex_lower(crypto::random_array<16>());
  // An empty candidate list and no seal salt are enough, as it is the new session id that replaces
  // the parked one.
  r.say(wires::Candidates{next, {}, std::nullopt});
  r.say(wires::SessionHello{next, "", "", "", "", std::nullopt, false, std::nullopt, 2, std::nullopt});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.got);
  EXPECT_TRUE(*r.got) << r.got->error().text;
  EXPECT_EQ(r.hellos_served, 1);
  // Both ids are cut to their first 12 of 32 digits in the log line.
  const std::string line = "[quorvane/ble] rung-peek: new candidate exchange (session " + next.substr(0, 12) +
                           ") supersedes parked session " + r.sid.substr(0, 12) + " — restarting receive\n";
  EXPECT_EQ(qv::testing::count_of(err, line), 1u) << err;
  // Counting the bare prefix as well shows that the replaced session leaves no line of its own,
  // such as a budget that ran out.
  EXPECT_EQ(qv::testing::count_of(err, "[quorvane/ble] rung-peek:"), 1u);
  // Both exchanges were answered, the second under its own id.
  const auto sent = r.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<wires::Candidates>(sent[1]).session_id, next);
  EXPECT_TRUE(r.data->transfer_key(*sessions::decode_hex_id16(next)));
}

}  // namespace detail_nearby_recv_driver_test
}  // namespace qv::nearby

namespace qv::nearby {
namespace detail_nearby_recv_driver_test {

// A request for a direct Wi-Fi link is optional to the exchange: when it can't be met it is logged
// and dropped, and the wait for the session-hello carries on.
TEST(NearbyRecvDriver, ADirectWifiRequestWithoutAnAdapterIsRefusedAndTheWaitGoesOn) {
  Rig r;
  r.host->peer_record = paired_record(r.peer);
  // Passed by pointer, so it must outlive the driver. Being local, it also keeps the result
  // independent of adapters registered in the process.
  platform::PeerWifiRegistry none;  // nothing registered
  int offers = 0;
  // Counts the offers that reach the receiver's loop; with no adapter there is no link to offer,
  // so it has to stay at zero.
  r.receiver->loop_hooks.peer_wifi_link = [&](sessions::PeerWifiOffer) -> boost::asio::awaitable<void> {
    ++offers;
    co_return;
  };
  qv::testing::LogCapture logs;
  // Built by hand instead of through Rig::start(), which doesn't set a Wi-Fi registry.
  NearbyRecvInputs in;
  in.session_id = r.sid;
  in.host = r.host;
  in.control = r.line;
  in.peer = r.peer;
  in.receiver = r.receiver;
  in.wifi_env.registry = &none;
  in.serve_hello = [](std::shared_ptr<sessions::AdmissionContext>,
                      std::shared_ptr<ports::ControlTransport>) -> boost::asio::awaitable<Status> { co_return Status{}; };
  qv::testing::spawn_awaitable(r.io, run_nearby_recv_driver(std::move(in)), r.got);
  r.drive();
  r.say(wires::PeerWifiCaps{wires::PeerWifiCapsAdv{.can_host_ap = true}});
  // Still unset: the refusal has not ended the driver.
  EXPECT_FALSE(r.got);
  EXPECT_EQ(offers, 0);
  const auto events = logs.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const log::CapturedEvent& e) {
    // The reason travels in the event's fields, not in its message, so it is searched for there.
    return e.fields.find("peer asked for a direct wi-fi link but no adapter is registered") != std::string::npos;
  }));
  EXPECT_EQ(logs.count("direct wi-fi link refused on the receive side (control stays up)"), 1u);
  // The parked session is served under its first id, which shows that the refusal neither closed
  // the line nor replaced the session.
  r.say(wires::SessionHello{r.sid, "", "", "", "", std::nullopt, false, std::nullopt, 2, std::nullopt});
  ASSERT_TRUE(r.got);
  EXPECT_TRUE(*r.got);
}

}  // namespace detail_nearby_recv_driver_test
}  // namespace qv::nearby
