// A whole send on loopback: the certificate handshake to a scripted receiver,
// new_sender_session, and start_transfer_blocking into the project's own LAN
// data server, whose upload sink sees every block verified.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>
#include <mutex>
#include <set>

#include "core/platform/posix/posix_file_access.h"
#include "core/platform/runtime/runtime_test_support.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/handshake_test_peer_internal.h"
#include "core/services/sessions/sender/send_start.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/session_test_env_internal.h"
#include "core/session/transfer_history_record.h"
#include "core/transfer/file_meta.h"
#include "core/services/sessions/sender/loopback_data_server_internal.h"
#include "core/transports/lan/localsend/lan_data_path.h"
#include "testing/temp_dir.h"

namespace qv::sessions {
namespace detail_send_loopback_net_test {

namespace asio = boost::asio;
using handshake_test::ReceiverScript;
using handshake_test::TestAccount;
using handshake_test::TestDevice;

// What the data server tells the receive side.
class VerifySink final : public ports::UploadSink {
 public:
  // Files are remembered by hex id, the form in which a progress query names them, so the scripted
  // receiver can look one up directly.
  void on_event(const ports::UploadEvent& e) override {
    std::lock_guard l(mu_);
    if (std::holds_alternative<ports::UploadProgress>(e)) ++blocks_;
    if (auto* c = std::get_if<ports::UploadCompleted>(&e)) done_.insert(crypto::hex_lower(c->file_id));
    if (std::holds_alternative<ports::UploadFailed>(e)) ++failed_;
  }
  // Admits whatever is announced, so a send in this test is not ended by admission.
  Status admit_prepare(const std::vector<transfer::FileMeta>&) override { return Status{}; }
  bool done(const std::string& fid) {
    std::lock_guard l(mu_);
    return done_.count(fid) > 0;
  }
  int blocks() {
    std::lock_guard l(mu_);
    return blocks_;
  }
  int failed() {
    std::lock_guard l(mu_);
    return failed_;
  }

 private:
  // Guards the three fields below: the data server reports events while the test and the scripted
  // receiver ask about them.
  std::mutex mu_;
  std::set<std::string> done_;
  int blocks_ = 0;
  int failed_ = 0;
};

class LanConnector final : public DataConnector {
 public:
  // Gives the project's real LAN path, so the blocks cross a socket instead of a fake.
  Result<std::shared_ptr<ports::DataPath>> connect(std::string fp, std::string url) override {
    return std::shared_ptr<ports::DataPath>(lan::new_lan_data_path(std::move(fp), std::move(url)));
  }
};

// The data server, the core and the history are shared by the cases; each case has its own source
// file, sink, handshake and session.
TEST(SendLoopbackNet, FilesOfEveryShapeArriveVerifiedAndLeaveOneHistoryRecordEach) {
  constexpr std::uint32_t kBlock = 64 * 1024;
  struct Case {
    const char* name;
    std::size_t size;
    int blocks;
  };
  // The block count is the size divided by the block size, rounded up: 3 x 65536 + 1 = 196609
  // bytes make four blocks, the last of one byte, while 2 x 65536 make exactly two, with no empty
  // block after them.
  const Case cases[] = {{"one byte", 1, 1},
                        {"one block", kBlock, 1},
                        {"three blocks and a byte", 3 * kBlock + 1, 4},
                        {"two blocks exactly", 2 * kBlock, 2}};

  qv::testing::TempDir dir;
  auto runtime = runtime_test::make_runtime();
  std::string why;
  auto server = loopback::start_loopback_server(dir.path(), why);
  ASSERT_TRUE(server) << why;
  const ports::SocketEndpoint data_addr(asio::ip::address_v4::loopback(), server->port);

  session::testing::SessionEnv env;
  auto core_session = env.open();
  ASSERT_TRUE(core_session);

  TestAccount account;
  TestDevice sender = account.enrol("sender");
  TestDevice receiver = account.enrol("receiver");
  // The data path is pinned to the fingerprint the receiver gives in the handshake, so this has to
  // be the data server's own.
  receiver.tls_fp_hex = server->fingerprint;

  // Declared before the core, which keeps a plain pointer to it, so that it is destroyed after the
  // core.
  GuidanceRegistry guidance;
  SendCore core;
  core.runtime = runtime;
  core.transports = core_session->transport_provider();
  core.observer = std::make_shared<CoreTransferObserver>(core.transports);
  core.files = std::make_shared<platform::PosixFileAccess>();
  core.guidance = &guidance;
  core.record_history = [&](const session::SendHistoryArgs& a) { session::record_send_history(*core_session, a); };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = dir / (std::string("src-") + std::to_string(c.size));
    {
      // The inner scope closes the stream, so the bytes are in the file before file_meta_of hashes
      // it.
      std::ofstream out(src, std::ios::binary);
      for (std::size_t i = 0; i < c.size; ++i) out.put(static_cast<char>(i * 31 + 7));
    }
    auto meta = transfer::file_meta_of(src, kBlock);
    ASSERT_TRUE(meta) << meta.error().text;
    ASSERT_EQ(meta->block_hashes.size(), static_cast<std::size_t>(c.blocks));
    const std::string fid = crypto::hex_lower(meta->file_id);
    auto sink = std::make_shared<VerifySink>();

    // Port 0 lets the system pick a free one. The acceptor exists before the sender dials, and its
    // real address is read from local_endpoint below.
    asio::ip::tcp::acceptor acceptor(runtime->executor(), {asio::ip::address_v4::loopback(), 0});
    ReceiverScript script;
    // Filled in by the key hook and read by serve; both hold it by reference.
    transfer::SessionIdBytes sid{};
    script.on_session_key = [&](const SessionId& id, const crypto::X25519PublicKey& eph, const crypto::SecretBytes& key) {
      sid = id;
      // The server needs the session's key before it can take blocks for it, and the key first
      // exists once the handshake has derived it.
      server->register_session(id, eph, key, sink);
    };
    script.serve = [&](const wires::ControlMessage& m) {
      std::vector<wires::ControlMessage> out;
      if (const auto* q = std::get_if<wires::ProgressQuery>(&m)) {
        auto fid_bytes = decode_hex_id16(q->file_id).value();
        // The answer comes from what the server really committed. A file it has nothing for yet
        // reads as all zeros, so the send starts at block 0.
        auto co = server->committed(sid, fid_bytes).value_or(transfer::CommittedOffsets{});
        out.push_back(wires::Progress{q->session_id, q->file_id, co.committed_offset, co.committed_sealed_offset,
                                      co.committed_block_index});
        // The verdict goes out behind the progress as soon as the sink has seen the file complete,
        // so one poll can bring both.
        if (sink->done(q->file_id)) out.push_back(wires::FileVerified{q->session_id, q->file_id});
      }
      return out;
    };
    auto view = std::make_shared<handshake_test::ReceiverView>();
    // Started before the handshake, since block_on below waits for answers that this coroutine
    // gives.
    asio::co_spawn(acceptor.get_executor(),
                   handshake_test::run_receiver(acceptor, receiver, sender.key.public_key, std::move(script), view),
                   asio::detached);

    CertHandshakeRequest req = handshake_test::request_from(sender, account, acceptor.local_endpoint(), data_addr,
                                                             std::make_shared<handshake_test::TestLanDialer>(),
                                                             std::make_shared<LanConnector>());
    auto outcome = runtime->block_on(sender_handshake(std::move(req)));
    ASSERT_TRUE(outcome) << outcome.error().text;

    auto listener = std::make_shared<send_test::RecordingListener>();
    SendSessionHandle handle = new_sender_session(core, std::move(*outcome), listener, data_addr);
    EXPECT_EQ(core.send_sessions->size(), 1u);

    StartRequest start;
    start.core = &core;
    start.handle = &handle;
    start.manifest = {SendFile{*meta, src}};
    auto sent = start_transfer_blocking(std::move(start));
    // Success here already includes the receiver's verdict; the sink is then asked separately, so
    // both sides must agree.
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_TRUE(sink->done(fid));
    EXPECT_EQ(sink->failed(), 0);
    EXPECT_EQ(listener->count("file_completed"), 1u);
    EXPECT_EQ(listener->count("failed"), 0u);
    // Replacing the handle with an empty one lets go of the session, which takes it out of the
    // registry. The next case can then count from zero again.
    handle = SendSessionHandle();
    EXPECT_EQ(core.send_sessions->size(), 0u);
  }

  const std::string history = session::testing::read_text(core_session->data_dir() / "transfer_history.json");
  std::size_t records = 0;
  // The step of one moves past the start of the last match, so find does not return the same
  // record twice.
  for (std::size_t at = 0; (at = history.find("\"direction\":\"send\"", at)) != std::string::npos; ++at) ++records;
  // Four cases, four records: a send that wrote none or two would show here.
  EXPECT_EQ(records, std::size(cases)) << history;
  EXPECT_NE(history.find("\"path_class\":\"lan-direct\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"completed\""), std::string::npos) << history;
  // Each row names the peer as its certificate does.
  auto rows = session::decode_transfer_history(history);
  ASSERT_TRUE(rows) << rows.error();
  // This is the name the receiver was enrolled under above.
  for (const auto& r : *rows) EXPECT_EQ(r.peer_display_name, std::optional<std::string>("receiver")) << r.id;
}

}  // namespace detail_send_loopback_net_test
}  // namespace qv::sessions
