// Private to the send tests: a receiver played in memory (it opens every frame
// it is given, commits blocks, and answers progress queries on a control line
// of its own), a DataPath and DataRung over it whose failures a test scripts,
// and a SendListener that records every call.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/services/sessions/sender/data_supervisor.h"
#include "core/transfer/sealed_block_frame.h"
#include "testing/fake_control_transport.h"

namespace qv::sessions::send_test {

// Every listener call, in order, as "name arg...".
class RecordingListener final : public SendListener {
 public:
  void on_progress(TransferProgress p) override {
    add("progress " + std::to_string(p.committed_block_index) + " " + std::to_string(p.committed_offset), p.file_id);
    std::lock_guard l(mu_);
    progress.push_back(p);
  }
  void on_path_dropped(std::string, std::string f) override { add("path_dropped", f); }
  void on_send_note(std::string) override {}
  void on_path_restored(std::string, std::string f, std::uint64_t off) override {
    add("path_restored " + std::to_string(off), f);
  }
  void on_bytes_sent(std::string, std::string f, std::uint64_t b) override { add("bytes_sent " + std::to_string(b), f); }
  void on_file_completed(std::string, std::string f) override { add("file_completed", f); }
  void on_session_failed(std::string, QvError e) override {
    add("failed");
    {
      std::lock_guard l(mu_);
      failures.push_back(e);
    }
    if (after_failure) after_failure();
  }
  void on_transfer_blocked(std::string, std::string r, bool) override { add("blocked " + r); }
  void on_transfer_resumed(std::string, std::uint64_t off) override { add("resumed " + std::to_string(off)); }
  void on_guided_step(std::string, GuidedStep) override { add("guided_step"); }
  void on_send_note_pair(std::string, std::string) override {}
  void on_transfer_cancelled(std::string, bool by_peer) override { add(by_peer ? "cancelled peer" : "cancelled local"); }

  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix);
    return n;
  }
  // The calls naming a file, by file id text, in order.
  std::vector<std::string> calls_of(const std::string& file_id) const {
    std::lock_guard l(mu_);
    auto it = by_file_.find(file_id);
    return it == by_file_.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<TransferProgress> progress;
  std::vector<QvError> failures;
  // Runs after each failure is recorded: a test answers the files still in
  // flight here.
  std::function<void()> after_failure;

 private:
  void add(std::string c, const std::string& file_id = {}) {
    std::lock_guard l(mu_);
    if (!file_id.empty()) by_file_[file_id].push_back(c);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<std::string>> by_file_;
};

// The receiving side of one session, in memory.
struct FakeReceiver {
  crypto::SecretBytes transfer_key;
  SessionId session_id{};
  std::map<std::string, transfer::FileMeta> files;  // by file id text
  std::map<std::string, std::uint64_t> committed;   // blocks committed per file
  std::vector<std::string> frames_opened;           // "fileid8:index"
  bool verify = true;                               // answer file-verified once all are in
  std::optional<std::string> fail_reason;           // answer file-failed instead
  std::optional<std::string> gave_up;               // file-failed ahead of every answer (it gave up mid-upload)
  bool answer_progress = true;
  int progress_for_other_file_first = 0;            // noise before each answer
  bool verify_early = false;                        // file-verified with the first progress answer
  bool die_after_last_frame = false;                // the control wire fails once every block is in
  std::function<void(const std::string& fid)> before_answer;  // runs before each progress answer
  std::function<void(const std::string& fid)> after_answer;   // runs after each progress answer

  // Opens and commits one frame at `sealed_offset`; false when it does not open.
  bool accept(const transfer::FileId& file_id, std::uint64_t sealed_offset, crypto::ByteView frame) {
    const std::string fid = crypto::hex_lower(file_id);
    const transfer::FileMeta& m = files.at(fid);
    auto offs = offsets_of(m);
    std::uint64_t index = 0;
    while (index < m.block_hashes.size() && offs[index] < sealed_offset) ++index;
    if (offs[index] != sealed_offset) return false;
    transfer::FrameExpectation e{transfer_key.key(), session_id, file_id, index,
                                 index + 1 == m.block_hashes.size(), m.block_hashes[index]};
    if (!transfer::open_block_frame(e, frame)) return false;
    frames_opened.push_back(fid.substr(0, 8) + ":" + std::to_string(index));
    auto& c = committed[fid];
    if (index == c) ++c;
    return true;
  }
  static std::vector<std::uint64_t> offsets_of(const transfer::FileMeta& m) {
    std::vector<std::uint64_t> o{0};
    const std::uint64_t b = transfer::effective_block_size(m.block_size);
    for (std::uint64_t i = 0; i < m.block_hashes.size(); ++i) {
      o.push_back(o.back() + std::min<std::uint64_t>(b, m.size - std::min(m.size, i * b)) + 20);
    }
    return o;
  }
  wires::Progress progress_of(const std::string& fid) {
    const auto& m = files.at(fid);
    const std::uint64_t k = committed[fid];
    const std::uint64_t b = transfer::effective_block_size(m.block_size);
    return wires::Progress{crypto::hex_lower(session_id), fid, std::min(k * b, m.size), offsets_of(m)[k], k};
  }
  bool complete(const std::string& fid) { return committed[fid] >= files.at(fid).block_hashes.size(); }
};

// A session id and one 32-byte file of two blocks for `r`; gives the file id text.
inline std::string give_two_block_file(FakeReceiver& r) {
  r.session_id = crypto::random_array<16>();
  transfer::FileMeta m;
  m.file_id = crypto::random_array<16>();
  m.size = 32;
  m.block_size = 16;
  m.block_hashes.resize(2);
  const std::string fid = crypto::hex_lower(m.file_id);
  r.files[fid] = m;
  return fid;
}

// A control line whose other end is the FakeReceiver: each progress query is
// answered at once, as the script says.
class PeerLine final : public ports::ControlTransport {
 public:
  explicit PeerLine(std::shared_ptr<FakeReceiver> r) : r_(std::move(r)) {}

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override {
    sent_kinds.push_back(std::string(wires::control_kind_tag(wires::control_message_kind(msg))));
    if (on_sent) on_sent(sent_kinds.back());
    if (auto* q = std::get_if<wires::ProgressQuery>(&msg); q && r_->answer_progress) {
      if (r_->before_answer) r_->before_answer(q->file_id);
      if (r_->gave_up) inner_.push(wires::ControlMessage{wires::FileFailed{q->session_id, q->file_id, *r_->gave_up}});
      for (int i = 0; i < r_->progress_for_other_file_first; ++i) {
        inner_.push(wires::ControlMessage{wires::Progress{q->session_id, std::string(32, 'f'), 1, 1, 1}});
      }
      if (r_->die_after_last_frame && r_->complete(q->file_id)) {
        inner_.push(fail(ErrorKind::Transport, "control stream closed by peer"));
        co_return Status{};
      }
      inner_.push(wires::ControlMessage{r_->progress_of(q->file_id)});
      if (r_->complete(q->file_id) || r_->verify_early) {
        if (r_->fail_reason) {
          inner_.push(wires::ControlMessage{wires::FileFailed{q->session_id, q->file_id, *r_->fail_reason}});
        } else if (r_->verify) {
          inner_.push(wires::ControlMessage{wires::FileVerified{q->session_id, q->file_id}});
        }
      }
      if (r_->after_answer) r_->after_answer(q->file_id);
    }
    co_return Status{};
  }
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override { co_return co_await inner_.recv(); }
  void push(Result<wires::ControlMessage> m) { inner_.push(std::move(m)); }
  // Listed among the sent kinds so a test sees it before the heal's question.
  void note_lan_data_path_lost(ports::LanDataLoss how) override {
    sent_kinds.push_back(how == ports::LanDataLoss::Stalled ? "lan-stalled" : "lan-broke");
  }
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return true; }
  bool is_direct() const override { return true; }

  std::vector<std::string> sent_kinds;
  // Runs as each message is sent, before any answer: a test changes the
  // receiver or the session at a given line here.
  std::function<void(const std::string& kind)> on_sent;

 private:
  std::shared_ptr<FakeReceiver> r_;
  qv::testing::FakeControlTransport inner_;
};

// One scripted answer of a data path: fail the next upload with this error
// (after `after_chunks` frames of a stream went through).
struct ScriptedFailure {
  ports::DataPlaneError error;
  std::uint64_t after_chunks = 0;
  // The carrier fails while chunk `after_chunks` is being written: it was
  // taken from the stream and never reached the receiver.
  bool mid_chunk = false;
};

struct PathScript {
  std::deque<ScriptedFailure> failures;
  // Runs before each chunk of a stream is asked for (k): a test pauses,
  // cancels or sets an upgrade target here.
  std::function<void(std::uint64_t k)> before_chunk;
  // One entry per stream, in order: the stream takes every chunk but the
  // receiver gets only those before this index, and it ends unconfirmed (its
  // channel closed under bytes still buffered).
  std::deque<std::uint64_t> unconfirmed_from;
  std::size_t uploads = 0;
  std::size_t opens = 0;
  std::size_t closes = 0;
};

class FakePath final : public ports::DataPath {
 public:
  FakePath(std::shared_ptr<FakeReceiver> r, std::shared_ptr<PathScript> script, bool can_stream = true,
           std::string_view lane = ports::kLaneLanDirect)
      : r_(std::move(r)), script_(std::move(script)), can_stream_(can_stream), lane_(lane) {}

  boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> prepare_upload(
      ports::SessionId session, ports::SessionPubKey, std::vector<transfer::FileMeta> files) override {
    ports::PrepareUploadReply reply;
    reply.session_id = session;
    reply.upload_stream = can_stream_;
    for (const auto& f : files) reply.tokens[crypto::hex_lower(f.file_id)] = std::string(32, 'a');
    co_return reply;
  }
  boost::asio::awaitable<ports::DataResult<bool>> upload(ports::SessionId, ports::FileId file, std::string,
                                                         std::uint64_t offset, crypto::Bytes body) override {
    ++script_->uploads;
    if (auto f = take_failure()) co_return ports::data_fail(f->error);
    if (!r_->accept(file, offset, body)) co_return ports::data_fail(ports::DataPlaneError::http(400, "bad frame"));
    co_return true;
  }
  boost::asio::awaitable<ports::DataResult<bool>> upload_stream(ports::SessionId, ports::FileId file, std::string,
                                                                std::uint64_t offset, std::uint64_t,
                                                                std::shared_ptr<ports::BodySource> body) override {
    ++script_->uploads;
    std::optional<ScriptedFailure> f = take_failure();
    std::optional<std::uint64_t> lost_from;
    if (!script_->unconfirmed_from.empty()) {
      lost_from = script_->unconfirmed_from.front();
      script_->unconfirmed_from.pop_front();
    }
    std::uint64_t at = offset;
    for (std::uint64_t k = 0;; ++k) {
      if (f && k == f->after_chunks && !f->mid_chunk) co_return ports::data_fail(f->error);
      if (script_->before_chunk) script_->before_chunk(k);
      auto chunk = co_await body->next_chunk(k);
      if (f && k == f->after_chunks) co_return ports::data_fail(f->error);
      if (!chunk) co_return ports::data_fail(chunk.error());
      if (!*chunk) break;
      if (lost_from && k >= *lost_from) continue;
      if (!r_->accept(file, at, **chunk)) co_return ports::data_fail(ports::DataPlaneError::http(400, "bad frame"));
      ++frames_carried;
      at += (*chunk)->size();
    }
    co_return !lost_from;
  }
  bool can_stream() const override { return can_stream_; }
  std::string_view lane() const override { return lane_; }
  boost::asio::awaitable<void> close() override {
    ++script_->closes;
    co_return;
  }

  // Frames this path carried in streams, so a test can tell which path
  // carried what.
  std::size_t frames_carried = 0;

 private:
  std::optional<ScriptedFailure> take_failure() {
    if (script_->failures.empty()) return std::nullopt;
    auto f = script_->failures.front();
    script_->failures.pop_front();
    return f;
  }
  std::shared_ptr<FakeReceiver> r_;
  std::shared_ptr<PathScript> script_;
  bool can_stream_;
  std::string_view lane_;
};

class FakeRung final : public ports::DataRung {
 public:
  FakeRung(ports::RungClass cls, std::shared_ptr<FakeReceiver> r, std::shared_ptr<PathScript> script,
           bool opens = true)
      : cls_(cls), r_(std::move(r)), script_(std::move(script)), opens_(opens) {}
  ports::RungClass rung_class() const override { return cls_; }
  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> open() override {
    ++script_->opens;
    if (!opens_) co_return ports::data_fail(ports::DataPlaneError::transport("rung would not open"));
    co_return std::shared_ptr<ports::DataPath>(std::make_shared<FakePath>(r_, script_));
  }

 private:
  ports::RungClass cls_;
  std::shared_ptr<FakeReceiver> r_;
  std::shared_ptr<PathScript> script_;
  bool opens_;
};

}  // namespace qv::sessions::send_test
