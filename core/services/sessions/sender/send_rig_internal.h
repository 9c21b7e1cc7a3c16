// Private to the block-stream tests: one session sending one file of tiny
// blocks to the in-memory receiver over fake rungs, with short bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/block_stream.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "testing/fake_file_access.h"
#include "testing/manual_clock.h"
#include "testing/stepped_clock.h"
#include "testing/run_awaitable.h"

namespace qv::sessions::send_test {

using namespace std::chrono_literals;

// Small enough to work out offsets by hand: block 2 starts at byte 32. Sealed, a block takes 36
// bytes, so two committed blocks read as offset 72.
constexpr std::uint32_t kBlock = 16;

inline SessionTimeouts short_bounds() {
  SessionTimeouts t;
  t.committed_offset_wait = 300ms;
  t.progress_poll_wait = 30ms;
  t.progress_deadline = 300ms;
  t.verify_wait = 100ms;
  t.unknown_delivery_wait = 60ms;
  t.unknown_delivery_step = 10ms;
  t.cancel_check = 5ms;
  // With the window below, a claim that stays busy is retried 60 / 5 = 12 times, which makes 13
  // uploads with the first.
  t.stale_claim_retry = 5ms;
  t.stale_claim_window = 60ms;
  t.peer_cancel_wait = 30ms;
  // Far longer than the other bounds, so failures a few milliseconds apart fall into one window.
  t.flap_window = 30'000ms;
  return t;
}

// One session sending one file of `blocks` tiny blocks to an in-memory
// receiver over fake rungs.
struct SendRig {
  // The receiver's key and session id are made first, because the session further down takes its
  // own from them.
  explicit SendRig(std::uint64_t blocks, int rung_count = 1, bool can_stream = true) {
    receiver->transfer_key = crypto::random_secret(32);
    receiver->session_id = crypto::random_array<16>();
    content.resize(blocks * kBlock);
    // The bytes run 1, 14, 27 and so on, modulo 256. Block 1 starts at 16 x 13 + 1 = 209, so
    // neighbouring blocks differ and a swapped one fails its hash.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13 + 1);
    meta.file_name = "f.bin";
    meta.size = content.size();
    meta.block_size = kBlock;
    meta.file_id = crypto::random_array<16>();
    for (std::size_t at = 0; at < content.size(); at += kBlock) {
      meta.block_hashes.push_back(crypto::sha256_digest(crypto::ByteView(content).subspan(at, kBlock)));
    }
    // Done after the hashes are filled in, so the receiver's description of the file is complete.
    receiver->files[crypto::hex_lower(meta.file_id)] = meta;
    files->put("/src/f.bin", content);

    line = std::make_shared<PeerLine>(receiver);
    session.session_id = receiver->session_id;
    session.session_id_text = crypto::hex_lower(receiver->session_id);
    session.control = line;
    session.listener = listener;
    session.transfer_key = receiver->transfer_key.clone();
    session.timeouts = short_bounds();
    // Both clocks are declared before the session that points at them, so they outlive it.
    session.clock = &clock;
    session.wait_clock = &wait_clock;
    session.state.with([&](SenderSessionState& st) { st.files = {meta}; });

    std::vector<std::shared_ptr<ports::DataRung>> rungs;
    // Classes are numbered from 0, which is LanDirect. With a count of 0 the supervisor starts
    // with no rung, for a test that brings its own.
    for (int c = 0; c < rung_count; ++c) {
      rungs.push_back(std::make_shared<FakeRung>(static_cast<ports::RungClass>(c), receiver, script));
    }
    supervisor = std::make_shared<DataSupervisor>(std::move(rungs), session.timeouts.flap_window, &guidance);
    // The first path is made directly and not by a rung, so the script's opens count only the
    // paths opened later.
    stream = std::make_shared<FakePath>(receiver, script, can_stream);
    streaming = can_stream;
  }

  FileOutcome run() {
    SendFileInput in;
    in.meta = &meta;
    in.path = "/src/f.bin";
    in.files = files;
    in.upload_token = std::string(32, 'a');
    in.upload_stream_allowed = streaming;
    in.supervisor = supervisor;
    auto out = qv::testing::run_awaitable_stepping(ctx, wait_clock, run_send_session(session, stream, std::move(in)));
    // A send that never ends becomes an Internal failure, which a test reports like any other
    // outcome.
    return out ? std::move(*out) : FileOutcome{std::unexpected(QvError(ErrorKind::Internal, "did not finish"))};
  }

  std::string fid() const { return crypto::hex_lower(meta.file_id); }

  boost::asio::io_context ctx;
  qv::testing::ManualClock clock;
  // What the send's bounds and retries wait on: it moves whenever the send
  // has nothing else to do.
  qv::testing::SteppedClock wait_clock;
  std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();
  std::shared_ptr<PathScript> script = std::make_shared<PathScript>();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<qv::testing::FakeFileAccess> files = std::make_shared<qv::testing::FakeFileAccess>();
  std::shared_ptr<PeerLine> line;
  GuidanceRegistry guidance;
  crypto::Bytes content;
  transfer::FileMeta meta;
  SenderSession session;
  std::shared_ptr<DataSupervisor> supervisor;
  std::shared_ptr<ports::DataPath> stream;
  bool streaming = true;
};

// Goes through the state's own accessor, since tests also call this from a second thread while the
// send is running.
inline void set_state(SenderSession& s, SessionState st) {
  s.state.with([&](SenderSessionState& x) { x.state = st; });
}

}  // namespace qv::sessions::send_test
