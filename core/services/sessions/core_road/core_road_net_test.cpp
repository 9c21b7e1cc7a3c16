// Two core sessions of one account in one process, on loopback with ports the
// test chooses: one runs its receiver, the other sends to it over the road the
// front-end commands take.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "core/identity/state/identity_slot.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/data_supervisor.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/transports/lan/control_net.h"
#include "core/transports/lan/tcp_stream_internal.h"
#include "core/transports/transport_provider.h"
#include "core/platform/awdl/platform_stream_slot.h"
#include "core/transports/awdl_mux/awdl_bridge_core.h"
#include "core/wires/mux/mux_anchor.h"
#include "testing/awdl_sim/framed_tcp_link.h"
#include "core/wires/mux/mux_link.h"
#include "testing/tcp_line_transport.h"
#include "testing/account_install.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/text_checks.h"

namespace qv::sessions {
namespace detail_core_road_net_test {

using namespace core_road_test;

// Whether a TCP connect to 127.0.0.1:port is answered.
bool answers(std::uint16_t port) {
  // A blocking connect on loopback succeeds as soon as the kernel holds a listening socket for the
  // port, so true says that something listens there, not that an accept task has taken the
  // connection. Each successful probe also hands the listener a connection that closes without
  // sending a byte.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Fills the listener argument that the nearby start takes and drops both callbacks. It keeps no
// state, so one instance can serve several receivers in a row; the tests that use it look at
// records, ports and the receivers list.
class NullNearbyListener final : public IncomingNearbyListener {
 public:
  void on_incoming_nearby_session(IncomingNearbySession, std::vector<transfer::FileMeta>, CommittedOffsets) override {}
  void on_quick_share_incoming(IncomingNearbySession, std::vector<transfer::FileMeta>) override {}
};

// The receiver's data server, the send's data path and its rungs all come
// from the provider the core was opened with.
TEST_F(CoreRoadNet, TheServicesMakeTheirCarriersThroughTheCoresTransportProvider) {
  auto rx = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  // One start must have made exactly one data server. Comparing its address with the running
  // receiver's ties the recorded server to this receiver, which a count alone would not do.
  const auto servers = providers_["beta"]->servers();
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_TRUE(servers[0]);
  EXPECT_EQ(servers[0]->listener_addr(), (*rx)->data_addr());

  auto manifest = describe_send_files({write_file("through-the-provider.bin", 1000)});
  ASSERT_TRUE(manifest) << manifest.error().text;
  auto handle = open_lan_send_session(*alpha_, target_of(**rx, device_id(*beta_)),
                                      std::make_shared<send_test::RecordingListener>());
  ASSERT_TRUE(handle) << handle.error().text;
  // Copies the channel and the rungs out through with(), so the comparisons below work on values
  // of their own. Both exist as soon as the open has returned, before a transfer is started, since
  // the supervisor is dereferenced here.
  auto [channel, rungs] = handle->session()->state.with([](SenderSessionState& st) {
    return std::pair(st.data_channel, st.data_supervisor->rungs());
  });
  const auto paths = providers_["alpha"]->paths();
  // Looks for membership, not position, because the provider may have recorded more than one path
  // for the session.
  EXPECT_NE(std::find(paths.begin(), paths.end(), channel), paths.end()) << "the session's data path is not the provider's";
  EXPECT_EQ(rungs, providers_["alpha"]->rungs());
  EXPECT_EQ(rungs.size(), 1u);
  ASSERT_TRUE(start_core_transfer(*alpha_, *handle, CoreTransferRequest{std::move(*manifest)}));
  // Checked after a whole transfer: sending must not make a data server on the sender's side, so
  // the provider of alpha still lists none.
  EXPECT_TRUE(providers_["alpha"]->servers().empty());
}

TEST_F(CoreRoadNet, FilesSentBetweenTwoOwnDevicesArriveWholeWithOneHistoryRecordEachSide) {
  constexpr std::uint32_t kBlock = 64 * 1024;
  struct Case {
    const char* name;
    std::size_t size;
  };
  // The sizes sit around the block limit of 65536 bytes: 1 byte is less than a block, 65536 bytes
  // fill exactly one, and 65537 bytes need a second block that carries a single byte.
  const Case cases[] = {{"one-byte.bin", 1}, {"one-block.bin", kBlock}, {"block-and-a-byte.bin", kBlock + 1}};

  auto rx_listener = std::make_shared<CountingReceiveListener>();
  auto rx = start_receiver(*beta_, rx_listener, loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  EXPECT_EQ(snapshot_receivers(*beta_).size(), 1u);

  // The receive listener lives through all three cases and its count only grows, so each case
  // waits for the running total: the second file is done when completed() reads 2, not 1.
  int done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = write_file(c.name, c.size);
    auto manifest = describe_send_files({src}, kBlock);
    ASSERT_TRUE(manifest) << manifest.error().text;

    auto listener = std::make_shared<send_test::RecordingListener>();
    auto handle = open_lan_send_session(*alpha_, target_of(**rx, device_id(*beta_)), listener);
    ASSERT_TRUE(handle) << handle.error().text;
    auto sent = start_core_transfer(*alpha_, *handle, CoreTransferRequest{std::move(*manifest)});
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(listener->count("failed"), 0u);
    ++done;

    const fs::path arrived = root_ / "beta-downloads" / c.name;
    // The sender's return does not by itself say that the receiving core has finished, so the file
    // is compared only once the receiver has reported it complete. Reading earlier could find it
    // absent or partial.
    ASSERT_TRUE(eventually([&] { return rx_listener->completed() == done; }));
    EXPECT_EQ(read_all(arrived), read_all(src));
  }
  EXPECT_EQ(rx_listener->failed(), 0);

  // Read once, without polling: the sender's record has to be on disk by the time
  // start_core_transfer returns. The receiver writes its record on its own core's runtime,
  // possibly after the completed callback, and is therefore polled below.
  const std::string sent_rows = read_all(root_ / "alpha" / "transfer_history.json");
  EXPECT_EQ(count_of(sent_rows, "\"direction\":\"send\""), std::size(cases)) << sent_rows;
  EXPECT_EQ(count_of(sent_rows, "\"completed\""), std::size(cases)) << sent_rows;
  // Declared outside the lambda so that the last text read survives the polling: it is what a
  // failure prints, and the direction count below examines the same text that satisfied the wait.
  std::string received_rows;
  EXPECT_TRUE(eventually([&] {
    received_rows = read_all(root_ / "beta" / "transfer_history.json");
    return count_of(received_rows, "\"completed\"") == std::size(cases);
  })) << received_rows;
  EXPECT_EQ(count_of(received_rows, "\"direction\":\"recv\""), std::size(cases)) << received_rows;
}

// A session the sender still holds open when the receiving core goes: the
// receive waiting on it ends with the core's runtime instead of keeping the
// receiver's objects (its listener among them) alive among themselves.
TEST_F(CoreRoadNet, AReceiveStillOpenWhenTheReceivingCoreGoesEndsWithIt) {
  auto rx_listener = std::make_shared<CountingReceiveListener>();
  // Watches the listener without owning it. Once the test's own pointer is gone, the weak pointer
  // expires only if nothing inside the receiver or its running receive still holds the listener.
  const std::weak_ptr<CountingReceiveListener> held_by_receiver = rx_listener;
  auto rx = start_receiver(*beta_, rx_listener, loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  // Admitted, the path picked over the session's own control line: the
  // receive is running and waits for the sender's next line.
  auto handle = open_lan_send_session(*alpha_, target_of(**rx, device_id(*beta_)),
                                      std::make_shared<send_test::RecordingListener>());
  ASSERT_TRUE(handle) << handle.error().text;
  // The order matters: first the test gives up its own reference, then the receiver is stopped,
  // then its core goes. The sender's handle stays in scope throughout, so the session is not ended
  // from the other side.
  rx_listener.reset();
  stop_receiver(*rx);
  beta_.reset();
  // Checked at once and not through eventually: by the time the core's destruction returns, the
  // waiting receive must already have let go of the listener.
  EXPECT_TRUE(held_by_receiver.expired());
}

// Each refusal comes from a peer that answered; only a dial nobody answered
// says the road reached nobody (the own-device send then tries the relay).
TEST_F(CoreRoadNet, TheRoadRefusesAStrangerARevokedDeviceAndAnUnexpectedOneAndSaysWhenNobodyAnswered) {
  auto gamma = open("gamma");
  ASSERT_TRUE(gamma);
  // A seed of 32 bytes of 0x42 gives gamma an account of its own, so its certificate names an
  // account that the receiver of beta does not accept.
  crypto::ByteArray<32> other_seed;
  other_seed.fill(0x42);
  ASSERT_TRUE(qv::testing::install_test_account(gamma->identity_context(), other_seed, "gamma"));

  auto rx = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  // A foreign account and a revoked device give the sender the very same error. The sender's side
  // therefore cannot tell the two cases apart, and each of them also looks for the receiver's own
  // reason in the log.
  const QvError refused(ErrorKind::CertInvalid, "peer rejected session (different account or cert invalid)");

  struct Case {
    const char* name;
    session::CoreSession* sender;
    std::optional<std::string> expected;
    bool revoke_sender;  // in the receiver's core, after its start
    QvError error;
    const char* receiver_reason;  // what the receiver's admission said, when it refused
  };
  // The revoked case has to stay last: it adds alpha to the revoked set of beta and nothing takes
  // it out again, so a later case sending from alpha would be refused for that reason. The null
  // reason in the second row marks a mismatch reported to the sender without an admission refusal
  // to look for.
  const Case cases[] = {
      {"a device of another account", gamma.get(), std::nullopt, false, refused,
       "cert aid does not match expected account pubkey"},
      {"an own device that is not the one expected", alpha_.get(), std::string(64, 'e'), false,
       QvError(ErrorKind::CertInvalid, "peer device id does not match the expected device"), nullptr},
      {"an own device revoked while the receiver runs", alpha_.get(), std::nullopt, true, refused,
       "device revoked on this account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, begun before the open, so the receiver's line is caught and a
    // reason logged by an earlier case cannot satisfy a later one.
    qv::testing::LogCapture logs;
    // Changes the set of a receiver that is already running, so the case passes only if admission
    // consults the current set and not a copy taken at the start.
    if (c.revoke_sender) beta_->revoked_devices().with([&](auto& ids) { ids.insert(device_id(*c.sender)); });
    auto handle = open_lan_send_session(*c.sender, target_of(**rx, c.expected),
                                        std::make_shared<send_test::RecordingListener>());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), c.error);
    EXPECT_FALSE(lan_control_line_never_opened(handle.error()));
    // A refused open must also clean up after itself: no session may stay registered in the
    // sender's core, or it would be counted here and in the next case with the same sender.
    EXPECT_EQ(session_services(*c.sender)->send_core().send_sessions->size(), 0u);
    if (c.receiver_reason) EXPECT_TRUE(eventually([&] { return logged_field(logs, c.receiver_reason); }));
  }

  // Taken while the receiver still exists, because stop_receiver empties the slot that target_of
  // reads the addresses from.
  const LanSendTarget gone = target_of(**rx, std::nullopt);
  stop_receiver(*rx);
  // Stopping does not wait for the ports to be released, so a dial made right away might still be
  // answered and give a different error. The test goes on only when the control port refuses
  // connections.
  ASSERT_TRUE(eventually([&] { return !answers(gone.control_addr.port()); }));
  auto unanswered = open_lan_send_session(*alpha_, gone, std::make_shared<send_test::RecordingListener>());
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(lan_control_line_never_opened(unanswered.error())) << unanswered.error().text;
}

TEST_F(CoreRoadNet, StopFreesThePortsAndAFailedStartLeavesNothingRegistered) {
  auto rx = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  // Both ports are copied before the stop; afterwards the slot is empty and there is no receiver
  // left to ask.
  const std::uint16_t control = (*rx)->control_addr()->port;
  const std::uint16_t data = (*rx)->data_addr()->port;
  EXPECT_TRUE(answers(control));
  EXPECT_TRUE(answers(data));
  // The start gave the pairing service this device's id.
  EXPECT_EQ(session_services(*beta_)->pairing()->local_device_id(), device_id(*beta_));
  stop_receiver(*rx);
  EXPECT_FALSE(*rx);
  EXPECT_TRUE(eventually([&] { return !answers(control) && !answers(data); }));
  EXPECT_TRUE(snapshot_receivers(*beta_).empty());
  stop_receiver(*rx);  // an empty slot: nothing happens

  // A control port another socket holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one. getsockname
  // then writes the chosen port back into the same structure, in network byte order, hence the
  // ntohs below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ReceiverOptions held = loopback_options();
  held.control_port = ntohs(a.sin_port);
  // The holder must stay open across this call, since it is what makes the bind fail. It is closed
  // before the assertions, so a failing one does not leave the socket behind.
  auto failed = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), held);
  ::close(holder);
  ASSERT_FALSE(failed);
  // Only the prefix is compared: what follows the last colon is the system's own wording of the
  // bind error and may differ between platforms.
  EXPECT_TRUE(failed.error().text.starts_with("bind control 127.0.0.1:" + std::to_string(held.control_port) + ": "))
      << failed.error().text;
  EXPECT_TRUE(snapshot_receivers(*beta_).empty());
}

TEST_F(CoreRoadNet, OneNearbyReceiverAtATime) {
  auto none = nearby_receiver_context(*beta_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), QvError(ErrorKind::Protocol, "no running Nearby receiver to drive a BLE session"));

  auto nearby = std::make_shared<NullNearbyListener>();
  auto first = start_nearby_only_receiver(*beta_, std::make_shared<CountingReceiveListener>(), nearby,
                                          loopback_options());
  ASSERT_TRUE(first) << first.error().text;
  auto second = start_nearby_only_receiver(*beta_, std::make_shared<CountingReceiveListener>(), nearby,
                                           loopback_options());
  ASSERT_FALSE(second);
  // The exact error is compared because a port clash would also fail the second start; this text
  // shows that the recorded, still running receiver was the reason.
  EXPECT_EQ(second.error(), QvError(ErrorKind::Protocol, "nearby receiver already running"));
  EXPECT_TRUE((*first)->running());

  auto ctx = nearby_receiver_context(*beta_);
  ASSERT_TRUE(ctx) << ctx.error().text;
  EXPECT_EQ(ctx->record.control_addr, (*first)->control_addr());
  // The receiver is a nearby-only one, yet the core has an account here, so the context still
  // carries that account's id.
  EXPECT_EQ(ctx->account_id, beta_->identity().current_account_id()->text());

  // A stopped receiver's record is still found, and the next start replaces it.
  stop_receiver(*first);
  EXPECT_TRUE(nearby_receiver_context(*beta_));
  auto third = start_nearby_only_receiver(*beta_, std::make_shared<CountingReceiveListener>(), nearby,
                                          loopback_options());
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(nearby_receiver_context(*beta_)->record.control_addr, (*third)->control_addr());

  // The account variant installs its record only when the shell registered
  // a nearby listener.
  stop_receiver(*third);
  // Has to come before the start, which installs the nearby record only if a listener is
  // registered by then.
  register_incoming_nearby_listener(*beta_, nearby);
  auto account = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
  ASSERT_TRUE(account) << account.error().text;
  EXPECT_EQ(nearby_receiver_context(*beta_)->record.control_addr, (*account)->control_addr());
}

// A guest's receiver runs until an account comes; the account's receiver
// then takes its place on the same ports at once, and is the one nearby
// sessions and admissions reach.
TEST_F(CoreRoadNet, AnAccountReceiverReplacesTheGuestsOnItsPorts) {
  auto nearby = std::make_shared<NullNearbyListener>();
  register_incoming_nearby_listener(*beta_, nearby);
  auto guest = start_nearby_only_receiver(*beta_, std::make_shared<CountingReceiveListener>(), nearby,
                                          loopback_options());
  ASSERT_TRUE(guest) << guest.error().text;
  // Asks for the very ports the guest holds. The account receiver can bind them only after the
  // guest's have been released, so a successful replacement also proves the order of stop, release
  // and bind.
  ReceiverOptions same = loopback_options();
  same.control_port = (*guest)->control_addr()->port;
  same.data_port = (*guest)->data_addr()->port;

  auto account = replace_with_account_receiver(*beta_, *guest, std::make_shared<CountingReceiveListener>(), same);
  ASSERT_TRUE(account) << account.error().text;
  EXPECT_FALSE(*guest) << "the guest's receiver was handed over";
  EXPECT_EQ((*account)->control_addr()->port, same.control_port);
  EXPECT_EQ((*account)->data_addr()->port, same.data_port);
  EXPECT_TRUE(answers(same.control_port));
  EXPECT_EQ(nearby_receiver_context(*beta_)->record.control_addr, (*account)->control_addr());
  // The list is read without waiting: when the replacement returns, the guest's context has
  // already left it and the one entry is the account receiver's.
  auto listed = snapshot_receivers(*beta_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front(), (*account)->context());

  // A replacement whose account start cannot bind leaves nothing listening
  // and nothing to stop twice.
  std::unique_ptr<CoreReceiver> none;
  // The slot is empty, so there is no receiver to stop, and the ports are still held by the
  // running account receiver, so the bind fails. That receiver was not in the slot passed in and
  // must go on running.
  auto twice = replace_with_account_receiver(*beta_, none, std::make_shared<CountingReceiveListener>(), same);
  ASSERT_FALSE(twice);
  EXPECT_TRUE((*account)->running());
}

}  // namespace detail_core_road_net_test
}  // namespace qv::sessions
