/*
 * Runs two full pairing services in one process and pairs them over real loopback TCP, with a
 * temporary directory for each side's records. A test gives commands on one side, and the pairing
 * then runs on the shared runtime, where the other side's accept loop serves the connection.
 * Results arrive later through the listeners and the two states, so the tests poll with eventually
 * before they compare. The cases cover a scanned code, a picked device with matching and differing
 * digits, the order of record and news, and refused commands.
 */
#include "core/services/pairing/nearby_pairing.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/nearby/pairing_code.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/pairing/pairing_file.h"
#include "core/services/pairing/pairing_test_support_internal.h"
#include "core/transports/lan/control_net.h"
#include "testing/eventually.h"
#include "testing/recording_pairing_listener.h"
#include "testing/temp_dir.h"

namespace qv::pairing {
namespace detail_nearby_pairing_net_test {

using namespace test_support;
using ::qv::testing::eventually;

using SafeListener = ::qv::testing::SafePairingListener;

// One device: its state, its pairing service and its LAN control listener.
struct Device {
  ::qv::testing::TempDir dir;
  PairingIdentity identity;
  std::shared_ptr<LivePairingState> state = std::make_shared<LivePairingState>();
  std::shared_ptr<SafeListener> listener = std::make_shared<SafeListener>();
  std::shared_ptr<NearbyPairing> pairing;
  std::string address;
  std::map<std::string, std::string> peers;  // device id -> address
  std::shared_ptr<SafeRuntime> runtime;
  TaskList* tasks;

  // The ports capture this, so a Device must stay at one address for as long as its pairing
  // service may call them.
  Device(std::string name, std::shared_ptr<SafeRuntime> rt, TaskList& t)
      : identity(make_identity(std::move(name))), runtime(std::move(rt)), tasks(&t) {
    state->load_pairing_records(dir.path(), Key32{7});
    state->set_pairing_listener(listener);
    // Makes the device report itself visible, so that it can be found as the served side.
    state->set_visibility_hook([] { return true; });
    // Port 0 lets the system choose a free port, so two devices and parallel test runs do not
    // collide. The real address can be read only after this bind.
    auto listener_sock = lan::bind_control_listener(runtime->executor(), ports::SocketEndpoint(
                                                                             boost::asio::ip::make_address("127.0.0.1"), 0));
    address = ports::socket_addr_of(*(*listener_sock)->local_addr()).to_string();
    NearbyPairingPorts p;
    p.identity = [this]() -> Result<PairingIdentity> { return identity.clone(); };
    p.lan_address = [this]() -> std::optional<std::string> { return address; };
    p.dial = [](ports::SocketAddr a) -> boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>> {
      auto s = co_await lan::control_dial(*ports::socket_endpoint_of(a));
      if (!s) co_return std::unexpected(s.error());
      co_return std::unique_ptr<ports::RawStream>(std::move(*s));
    };
    // The map is read at call time, so a test can add a peer after the device is built; an id that
    // is absent gives no address.
    p.peer_address = [this](const std::string& id) -> std::optional<std::string> {
      auto it = peers.find(id);
      if (it == peers.end()) return std::nullopt;
      return it->second;
    };
    pairing = std::make_shared<NearbyPairing>(state, std::move(p), runtime, tasks);
    runtime->spawn_tracked(*tasks, accept_loop(std::shared_ptr<lan::ControlListener>(std::move(*listener_sock)), pairing));
  }

  // Serves connections one after another: the next accept waits until the current pairing has
  // ended. A failed accept ends the loop, while a connection that yields no first line is just
  // dropped. The loop holds the listener and the service by shared pointer and not the Device
  // itself.
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<lan::ControlListener> l,
                                                  std::shared_ptr<NearbyPairing> pairing) {
    for (;;) {
      auto conn = co_await l->accept_control_stream();
      if (!conn) co_return;
      auto first = co_await lan::peek_control_line(*conn->stream);
      if (!first) continue;
      // The line already read goes into the wire with the stream, so the pairing still receives
      // the hello as its first message.
      auto wire = stream_pairing_wire(std::move(conn->stream), std::move(*first));
      (void)co_await pairing->serve_pairing_connection(std::move(wire), "tcp");
    }
  }

  std::string id() const { return device_id_of(identity.device_pub); }
};

// The runtime and task list are declared ahead of the devices because the Device constructor
// spawns its accept loop on them. The destructor aborts the tasks first, while the devices still
// exist.
struct LanPair : ::testing::Test {
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  TaskList tasks;
  Device a{"Alpha", runtime, tasks};
  Device b{"Beta", runtime, tasks};
  ~LanPair() override { tasks.abort_all(); }
};

TEST_F(LanPair, ScannedCodePairsWithoutSas) {
  auto first = b.pairing->get_pairing_qr();
  ASSERT_TRUE(first) << first.error().text;
  auto qr = b.pairing->get_pairing_qr();  // a second call: a new code and receiver
  ASSERT_TRUE(qr);
  EXPECT_NE(*first, *qr);
  auto pid = a.pairing->begin_pairing_from_qr(*qr);
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_TRUE(eventually([&] { return a.state->has_pairing_record(b.id()) && b.state->has_pairing_record(a.id()); }));
  // Both sides derive the key on their own, so equal keys show that they agreed on the same secret
  // and transcript.
  EXPECT_EQ(a.state->lookup_pairing_record(b.id())->pairing_key, b.state->lookup_pairing_record(a.id())->pairing_key);
  // A record is saved just after it is held, on whichever thread held it.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(a.dir.path() / "pairings.bin"); }));
  EXPECT_TRUE(a.listener->read([](auto& l) { return l.sas.empty(); }));

  // The first code's receiver is gone: a device that scanned it is refused.
  auto stale = a.pairing->begin_pairing_from_qr(*first);
  // The start succeeds even with a stale code, since the refusal comes once the peer is contacted;
  // it then reaches the listener as a failure.
  ASSERT_TRUE(stale);
  ASSERT_TRUE(eventually([&] { return a.listener->read([](auto& l) { return !l.failed.empty(); }); }));
}

// Each side hears of the verification only once its record is entered: a
// send started on the news finds the new peer.
TEST_F(LanPair, TheVerificationIsToldOnceTheRecordIsEntered) {
  std::atomic<int> told{0}, found{0};
  for (Device* d : {&a, &b}) {
    // The device pointer is captured by value because it changes with each turn of the loop, while
    // the counters are shared by reference.
    d->listener->when_verified = [&, d](const std::string& peer) {
      ++told;
      if (d->state->has_pairing_record(peer)) ++found;
    };
  }
  auto qr = b.pairing->get_pairing_qr();
  ASSERT_TRUE(qr);
  ASSERT_TRUE(a.pairing->begin_pairing_from_qr(*qr));
  ASSERT_TRUE(eventually([&] { return told.load() == 2; }));
  EXPECT_EQ(found.load(), 2);
}

TEST_F(LanPair, PickedDevicePairsAfterBothConfirmTheDigits) {
  a.peers[b.id()] = b.address;
  auto pid = a.pairing->begin_pairing(b.id());
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_TRUE(eventually([&] {
    return a.listener->read([](auto& l) { return l.sas.size() == 1; }) &&
           b.listener->read([](auto& l) { return l.sas.size() == 1; });
  }));
  const auto digits = a.listener->read([](auto& l) { return l.sas[0]; });
  EXPECT_EQ(digits, b.listener->read([](auto& l) { return l.sas[0]; }));
  // The id that A got from its start is valid on B too, because the served side takes over the id
  // carried in the hello.
  ASSERT_TRUE(a.pairing->confirm_pairing_sas(*pid, digits));
  ASSERT_TRUE(a.pairing->confirm_pairing_sas(*pid, digits));  // again: nothing more is sent
  EXPECT_EQ(a.listener->read([](auto& l) { return l.waiting.size(); }), 1u);
  ASSERT_TRUE(b.pairing->confirm_pairing_sas(*pid, digits));
  // The news comes just after the record.
  ASSERT_TRUE(eventually([&] {
    return a.state->has_pairing_record(b.id()) && b.state->has_pairing_record(a.id()) &&
           !a.listener->read([](auto& l) { return l.verified.empty(); });
  }));
  EXPECT_EQ(a.listener->read([](auto& l) { return l.verified; }), std::vector<std::string>{b.id()});

  // The record reaches pairings.bin right after it reaches memory.
  EXPECT_TRUE(eventually([&] {
    // A second state opened on the same directory with the same key sees just what is on disk, so
    // this checks the file and not B's memory.
    LivePairingState reopened;
    reopened.load_pairing_records(b.dir.path(), Key32{7});
    return reopened.lookup_pairing_record(a.id()).has_value();
  }));
}

TEST_F(LanPair, OtherDigitsOnOneSideFailBoth) {
  a.peers[b.id()] = b.address;
  auto pid = a.pairing->begin_pairing(b.id());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(eventually([&] { return b.listener->read([](auto& l) { return l.sas.size() == 1; }); }));
  auto digits = b.listener->read([](auto& l) { return l.sas[0]; });
  // Changes one entry to a digit that surely differs: "0" becomes "1", and anything else becomes
  // "0".
  digits[0] = digits[0] == "0" ? "1" : "0";
  // A mismatch is not an error of the command: the call succeeds, B's own listener hears the
  // failure, and A learns of it from the abort message.
  ASSERT_TRUE(b.pairing->confirm_pairing_sas(*pid, digits));
  EXPECT_EQ(b.listener->read([](auto& l) { return l.failed; }), std::vector<std::string>{"nearby pairing: SAS mismatch"});
  ASSERT_TRUE(eventually([&] { return a.listener->read([](auto& l) { return !l.failed.empty(); }); }));
  EXPECT_EQ(a.listener->read([](auto& l) { return l.failed[0]; }), "nearby pairing peer abort: sas-mismatch");
  EXPECT_FALSE(a.state->has_pairing_record(b.id()));
}

TEST_F(LanPair, CommandRefusals) {
  EXPECT_EQ(a.pairing->begin_pairing(std::string(63, 'a')).error().text,
            "nearby pairing: peer_device_id must be 64 hex chars (SHA-256)");
  // 64 characters pass the form check, so this gets as far as the address lookup and fails there,
  // as no peer was entered.
  EXPECT_EQ(a.pairing->begin_pairing(std::string(64, 'a')).error().kind, ErrorKind::Transport);
  EXPECT_TRUE(a.pairing->cancel_pairing("unknown"));
  EXPECT_EQ(a.pairing->confirm_pairing_sas("nope", {}).error().text, "nearby pairing: unknown pairing nope");
  a.state->set_pairing_listener(nullptr);
  EXPECT_EQ(a.pairing->get_pairing_qr().error().text, "nearby pairing: set_pairing_listener not called");
  auto qr = b.pairing->get_pairing_qr();
  auto code = *nearby::read_pairing_code(*qr);
  const auto no_addr = nearby::write_pairing_code(code.device_key, code.fingerprint, code.nonce, "", "Beta", "desktop");
  const auto bad_addr =
      nearby::write_pairing_code(code.device_key, code.fingerprint, code.nonce, "nowhere", "Beta", "desktop");
  EXPECT_EQ(a.pairing->begin_pairing_from_qr(bad_addr).error().text, "nearby pairing: bad QR address: nowhere");
  // Without an address the code can be reached only by radio, and these devices are built with no
  // BLE port.
  EXPECT_EQ(a.pairing->begin_pairing_from_qr(no_addr).error().kind, ErrorKind::NoRadioAvailable);
}

}  // namespace detail_nearby_pairing_net_test
}  // namespace qv::pairing
