// The data client against the project's own LAN data server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/identity/state/self_signed_tls.h"
#include "core/platform/net_bind/net_binder.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/sealed_block_frame.h"
#include "core/transports/lan/lan_data_server.h"
#include "core/transports/lan/localsend/lan_data_path.h"
#include "core/transports/rungs.h"
#include "testing/lan_test_client.h"
#include "testing/eventually.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::lan {
namespace {

namespace asio = boost::asio;
using ports::DataPlaneError;

// Counts TCP dials: every connect of the data client is pinned through it.
class DialCounter final : public platform::NetBinder {
 public:
  bool pin_active() override { return true; }
  Result<platform::PinOutcome> pin(int, platform::PinTarget) override {
    // Counts new sockets; a request on a kept connection does not pass here. Reporting Done leaves
    // the socket untouched, so loopback still works.
    ++dials;
    return platform::PinOutcome::Done;
  }
  void unpin(int) override {}
  std::optional<std::array<std::uint8_t, 4>> local_ipv4() override { return std::nullopt; }
  std::atomic<int> dials{0};
};

class CompletionSink final : public ports::UploadSink {
 public:
  // The lock is needed because the server reports events while the test polls the path from its
  // own thread. Events other than a completion are ignored.
  void on_event(const ports::UploadEvent& e) override {
    std::lock_guard lock(mu_);
    if (auto* c = std::get_if<ports::UploadCompleted>(&e)) completed_path_ = c->partial_path;
  }
  // Admits any prepare, so refusals seen in these tests come from the server's own checks.
  Status admit_prepare(const std::vector<transfer::FileMeta>&) override { return Status{}; }
  // Set once the finished file was synced, which follows its upload's answer.
  std::filesystem::path completed_path() {
    // The path is returned as a copy made under the lock, so the caller holds no reference into
    // shared state.
    std::lock_guard lock(mu_);
    return completed_path_;
  }

 private:
  std::mutex mu_;
  std::filesystem::path completed_path_;
};

// Gives a file's sealed frames from block `first` on, one frame per chunk.
class FrameSource final : public ports::BodySource {
 public:
  FrameSource(std::vector<crypto::Bytes> frames) : frames_(std::move(frames)) {}
  // The span refers to a frame held by this object, which must therefore outlive the use of the
  // chunk. An index past the last frame gives an empty optional, the end of the body.
  asio::awaitable<ports::DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(std::uint64_t i) override {
    if (i >= frames_.size()) co_return std::optional<std::span<const std::uint8_t>>{};
    co_return std::optional<std::span<const std::uint8_t>>(frames_[i]);
  }

 private:
  std::vector<crypto::Bytes> frames_;
};

// One-element and two-element lists built outside coroutines (GCC 12 cannot
// keep an initializer list's array in a coroutine frame).
std::vector<transfer::FileMeta> one_file(const transfer::FileMeta& m) {
  std::vector<transfer::FileMeta> v;
  v.push_back(m);
  return v;
}
// Takes the frames by value and moves them on, which an initializer list could not do: its
// elements can only be copied.
std::vector<crypto::Bytes> two_frames(crypto::Bytes a, crypto::Bytes b) {
  std::vector<crypto::Bytes> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// A running server with one registered session and a small source file whose metadata and sealed
// frames can be produced on demand. Tests talk to it as a sender would.
struct ServedFile {
  ServedFile() {
    identity = identity::generate_self_signed_cert();
    DataServerOptions o;
    o.temp_root = dir.path();
    // Port 0 lets the system choose a free port, which base_url() reads back from the bound
    // address.
    auto s = start_dataplane_server("127.0.0.1", 0, identity.cert_der, identity.key_der.clone(), crypto::ByteArray<32>{}, o);
    EXPECT_TRUE(s) << s.error().text;
    started = std::move(*s);
    key.fill(7);
    eph.fill(3);
    sid.fill(0x5a);
    // The key and the sink are attached under the session id, so the session is registered first.
    // All three steps come before a client can prepare an upload.
    started.server->register_session(sid, eph);
    started.server->set_transfer_key(sid, key);
    started.server->set_event_sink(sid, sink);
    // 3172 bytes in blocks of 1024 make four blocks, three full ones and a last one of 100, so the
    // short final block is covered too.
    content.resize(3 * 1024 + 100);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it back.
    std::ofstream(dir.path() / "src.bin", std::ios::binary) << content;
    meta = *transfer::file_meta_of(dir.path() / "src.bin", 1024);
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(started.bound.port); }
  // Seals one block as it goes on the wire. The index must be below the block count, or the
  // subtraction for the length would wrap. For index 3 the start is 3072, the length min(1024,
  // 100) = 100, and the last-block flag is true.
  crypto::Bytes frame(std::size_t index) const {
    const std::size_t n = meta.block_hashes.size();
    const std::size_t at = index * meta.block_size;
    const std::size_t len = std::min<std::size_t>(meta.block_size, content.size() - at);
    return *transfer::seal_block_frame(key, sid, meta.file_id, index, index + 1 == n,
                                       crypto::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()) + at, len));
  }
  // Declared first and so destroyed last: the server keeps its files below this directory and is
  // gone before the directory is removed.
  qv::testing::TempDir dir;
  identity::TlsIdentity identity;
  DataServerStart started;
  crypto::ByteArray<32> key{};
  crypto::ByteArray<32> eph{};
  transfer::SessionIdBytes sid{};
  std::shared_ptr<CompletionSink> sink = std::make_shared<CompletionSink>();
  std::string content;
  transfer::FileMeta meta;
};

TEST(LanDataPathServerNet, PinCheckPrepareAndUploadsShareOneConnection) {
  ServedFile f;
  auto counter = std::make_shared<DialCounter>();
  platform::register_net_binder(counter);
  asio::io_context ctx;
  // The result is empty on success and otherwise names the step that failed, because ASSERT cannot
  // be used inside a coroutine.
  auto run = [&]() -> asio::awaitable<std::string> {
    auto path = co_await transports::check_data_endpoint_pin(ports::RungClass::LanDirect,
                                                            f.started.server->tls_cert_fingerprint(), f.base_url());
    if (!path) co_return "open: " + debug_data_plane_error(path.error());
    auto prepared = co_await (*path)->prepare_upload(f.sid, f.eph, one_file(f.meta));
    if (!prepared) co_return "prepare: " + debug_data_plane_error(prepared.error());
    // One file was offered, so exactly one token is expected, under the same session id.
    if (prepared->session_id != f.sid || prepared->tokens.size() != 1) co_return "prepare: unexpected reply";
    const std::string token = prepared->tokens.begin()->second;
    // Blocks 0 and 1 in memory, the rest streamed from the committed offset.
    crypto::Bytes first = f.frame(0);
    const auto second = f.frame(1);
    // Two whole sealed frames back to back make one upload body that ends on a frame boundary.
    first.insert(first.end(), second.begin(), second.end());
    // Offsets count sealed bytes, not file bytes. The size is taken here because the move into the
    // upload below gives the buffer away.
    const std::uint64_t offset = first.size();
    auto up = co_await (*path)->upload(f.sid, f.meta.file_id, token, 0, std::move(first));
    if (!up || !*up) co_return "upload: " + (up ? std::string("false") : debug_data_plane_error(up.error()));
    // Offset 5 lies inside the first frame, so it is refused with its own error. The refusal must
    // also leave the connection usable, as the stream that follows is expected on the same one.
    auto wrong = co_await (*path)->upload(f.sid, f.meta.file_id, token, 5, f.frame(2));
    if (wrong || wrong.error() != DataPlaneError::non_boundary_offset(5)) co_return "mid-frame offset was taken";
    std::vector<crypto::Bytes> rest = two_frames(f.frame(2), f.frame(3));
    // Computed before the frames are moved into the body source.
    const std::uint64_t len = rest[0].size() + rest[1].size();
    auto streamed = co_await (*path)->upload_stream(f.sid, f.meta.file_id, token, offset, len,
                                                    std::make_shared<FrameSource>(std::move(rest)));
    if (!streamed || !*streamed) co_return "stream: " + (streamed ? std::string("false") : debug_data_plane_error(streamed.error()));
    co_await (*path)->close();
    co_return "";
  };
  // The context drives the client alone; the server was started without it.
  auto r = qv::testing::run_awaitable(ctx, run());
  // Done before the assertions, so an early return cannot leave the counter registered for later
  // tests.
  platform::register_net_binder(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(counter->dials.load(), 1) << "the pin check, the prepare and every upload share one connection";
  // The upload's answer can arrive before the completion event, so the path is polled for.
  ASSERT_TRUE(qv::testing::eventually([&] { return !f.sink->completed_path().empty(); }));
  std::ifstream in(f.sink->completed_path(), std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  // Compares with the plain content, so the received file must have been unsealed and put together
  // in block order.
  EXPECT_EQ(got.str(), f.content);
}

TEST(LanDataPathServerNet, RefusalsOfTheRealServer) {
  ServedFile f;
  asio::io_context ctx;
  LanDataPath path(f.started.server->tls_cert_fingerprint(), f.base_url());
  // Collects the three replies in order and leaves the checks to the test body, where ASSERT
  // works.
  auto run = [&]() -> asio::awaitable<std::vector<ports::DataResult<ports::PrepareUploadReply>>> {
    std::vector<ports::DataResult<ports::PrepareUploadReply>> out;
    transfer::SessionIdBytes unknown{};
    // This id differs from the registered one, so the server knows no such session.
    unknown.fill(1);
    out.push_back(co_await path.prepare_upload(unknown, f.eph, one_file(f.meta)));
    crypto::ByteArray<32> other_eph{};
    // The session is right, but the key is filled with 4 where 3 was registered.
    other_eph.fill(4);
    out.push_back(co_await path.prepare_upload(f.sid, other_eph, one_file(f.meta)));
    auto bad = f.meta;
    // Flipping one bit leaves the block hashes as they were, so the root no longer follows from
    // them.
    bad.merkle_root[0] ^= 1;
    out.push_back(co_await path.prepare_upload(f.sid, f.eph, one_file(bad)));
    co_return out;
  };
  auto r = qv::testing::run_awaitable(ctx, run());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  // This refusal surfaces as a plain HTTP status with its body, while the two below are turned
  // into error kinds of their own.
  EXPECT_EQ((*r)[0].error(), DataPlaneError::http(403, R"({"error":"unknown-session"})"));
  EXPECT_EQ((*r)[1].error(), DataPlaneError::of(DataPlaneError::Kind::SessionPubKeyMismatch));
  EXPECT_EQ((*r)[2].error(), DataPlaneError::of(DataPlaneError::Kind::MerkleRootMismatch));
}

// Connections that take every slot of the server, handshaken and silent.
std::vector<std::unique_ptr<qv::testing::TlsTestConn>> hold_every_slot(const ServedFile& f) {
  // The slots stay taken while the returned vector lives; clearing it closes the connections.
  std::vector<std::unique_ptr<qv::testing::TlsTestConn>> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto c = qv::testing::TlsTestConn::open("127.0.0.1", f.started.bound.port);
    EXPECT_TRUE(c) << i;
    // A failed open is left out of the list, so callers compare its size with the limit before
    // relying on a full server.
    if (c) held.push_back(std::move(c));
  }
  return held;
}

// A receiver with every connection slot taken completes the handshake and
// answers 503, which the client reports as a busy receiver (a connection it
// could not make), not as a pin that failed.
TEST(LanDataPathServerNet, ABusyReceiverIsNotAFailedPin) {
  ServedFile f;
  auto held = hold_every_slot(f);
  ASSERT_EQ(held.size(), kMaxConnections);
  asio::io_context ctx;
  LanTimeouts no_retry;
  // With no time to spend on waiting, the first 503 is reported straight away.
  no_retry.busy_retry_total = std::chrono::milliseconds(0);
  auto r = qv::testing::run_awaitable(ctx, transports::check_data_endpoint_pin(
                                               ports::RungClass::LanDirect, f.started.server->tls_cert_fingerprint(),
                                               f.base_url(), no_retry));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // The transport kind is the point here: a pin error would wrongly say that the peer showed
  // another certificate.
  EXPECT_EQ(r->error(), DataPlaneError::transport(R"(receiver busy: HTTP 503: {"error":"busy"})"));
}

// A busy answer is asked again after each wait: a receiver that has room by
// then answers the request; one still busy once the waits are spent fails it.
TEST(LanDataPathServerNet, ABusyReceiverIsAskedAgainAfterEachWait) {
  for (const bool room_comes : {true, false}) {
    SCOPED_TRACE(room_comes ? "room comes after the first wait" : "busy through every wait");
    ServedFile f;
    auto held = hold_every_slot(f);
    ASSERT_EQ(held.size(), kMaxConnections);
    // Time moves when the stepper advances it, so the waits of 1 s and 2 s take no real time.
    qv::testing::SteppedClock clock;
    LanTimeouts t;
    t.clock = &clock;
    t.busy_retry_first = std::chrono::milliseconds(1'000);
    // A first wait of 1000 ms and a doubled second one of 2000 ms use up the 3000 ms exactly, so
    // no third wait fits.
    t.busy_retry_total = std::chrono::milliseconds(3'000);
    // Runs on its own thread because the test thread is blocked in run_awaitable while the client
    // sleeps.
    std::thread stepper([&] {
      std::uint64_t at = clock.mono_ms();
      for (const std::uint64_t wait : {1'000, 2'000}) {
        at += wait;
        // Waits for the client to sleep until exactly this moment, counted from the start: 1000
        // ms, then 3000 ms. This checks the length of the waits as well as their number.
        if (!clock.wait_for_sleeper(at)) return;
        if (room_comes && !held.empty()) {
          // Room is made while the client is still asleep, so its next try is the first one that
          // can succeed.
          held.clear();
          // Once a new connection is answered, the held ones have left.
          for (int tries = 0; tries < 1000; ++tries) {
            auto probe = qv::testing::TlsTestConn::open("127.0.0.1", f.started.bound.port);
            if (probe && probe->send_request("GET", std::string(kApiBase) + "/info", "")) {
              auto reply = probe->read_reply();
              // The server frees a slot some time after the other end has closed, so new
              // connections are tried until one gets an answer other than 503.
              if (reply && reply->status != 503) break;
            }
          }
        }
        // The clock moves after room is confirmed; moving it earlier could wake the client while
        // the server was still full.
        clock.advance(wait);
        if (room_comes) return;  // the next try is answered: no more waits
      }
    });
    asio::io_context ctx;
    LanDataPath path(f.started.server->tls_cert_fingerprint(), f.base_url(), std::nullopt, t);
    auto r = qv::testing::run_awaitable(ctx, path.prepare_upload(f.sid, f.eph, {f.meta}));
    // Joined before the assertions, because destroying a joinable thread on an early return would
    // terminate the process.
    stepper.join();
    ASSERT_TRUE(r);
    if (room_comes) {
      EXPECT_TRUE(*r) << debug_data_plane_error(r->error());
    } else {
      ASSERT_FALSE(*r);
      // Running out of waits gives the same error as a client that does not retry.
      EXPECT_EQ(r->error(), DataPlaneError::transport(R"(receiver busy: HTTP 503: {"error":"busy"})"));
    }
  }
}

}  // namespace
}  // namespace qv::lan
