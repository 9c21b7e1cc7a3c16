/*
 * Serves the answering end of a WebRTC data channel. open_webrtc_receiver negotiates the peer,
 * starts run_receiver_reader as an abortable task and returns a handle that can stop it. The
 * reader pops one message at a time and waits for its handling to end before taking the next, so
 * answers leave in request order and the stream state needs no lock. Prepares, blocks and stream
 * frames go to the WebrtcRecvHandler, and its verdicts return as answer or status frames. Handle
 * and reader share the peer's queue and the counters.
 */
#include "core/transports/webrtc/endpoint/receiver.h"

#include <chrono>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/transfer/prepare_body.h"
#include "core/transports/webrtc/dc_frame.h"
#include "core/transports/webrtc/ice.h"
#include "core/wires/server_signal/relay_line.h"

namespace qv::transports::webrtc {

namespace asio = boost::asio;

namespace receiver_internal {

constexpr std::string_view kRecvTarget = "qv::transport::webrtc";

// The stream in flight.
struct StreamRecord {
  // Kept for the whole stream, as the handler gets it again with each frame.
  std::string token;
  // Bytes received but not yet taken as whole frames; a frame may be spread over several messages.
  crypto::Bytes buffer;
  // Set once the stream is refused. From then on its data is dropped, and stream-end repeats this
  // reason.
  std::optional<std::string> refusal;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<WebrtcRecvHandler> handler;
  ports::FileId file{};
  // Where the next frame starts. It counts the 4-byte length headers as well as the frames'
  // contents.
  std::uint64_t offset = 0;
  // The largest length a frame header may announce, not counting the header itself.
  std::uint64_t max_frame = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t frames = 0;
};

// The state of one channel's reader. Its coroutines hold views on the message being handled and
// references into the stream across their waits, which works because just one message is handled
// at a time.
struct Reader {
  std::shared_ptr<WebrtcRecvHandler> handler;
  EstablishedPeer peer;
  std::string session;
  std::shared_ptr<ReceiverCounters> counters;
  std::optional<StreamRecord> stream;
  // A prepare arriving in pieces; once it outgrew its bound, the pieces up
  // to its last are dropped and the last is answered with the refusal.
  wires::RelayLineAssembler prepare_pieces{kDcPrepareLimit};
  bool prepare_outgrown = false;

  // A stream still open when the reader goes (the channel closed, or the
  // reader was stopped) lets its file go too.
  ~Reader() {
    // Goes through the reader's own handler, since a refused stream has already let go of its
    // copy. stream_end empties the record before it releases, so a file is not released twice.
    if (stream) handler->stream_release(stream->file);
  }

  // A failed send is only logged and not reported to the caller, so the state moves on as if the
  // answer had gone out.
  void answer(std::string_view label, const crypto::Bytes& frame) {
    if (auto sent = peer.channel->send(frame); !sent) {
      log::debug(kRecvTarget, "webrtc receiver: answer not written", {{"reply", label}, {"error", sent.error().text}});
    }
  }
  void status(std::string_view label, bool accepted, std::string_view reason) {
    answer(label, encode_dc_status_frame(accepted, reason));
  }

  // Each way through ends in one prepare answer, either the handler's tokens or a refusal with its
  // reason, because the sender waits for exactly one.
  asio::awaitable<void> prepare(crypto::ByteView body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    auto parsed = transfer::read_prepare_body(text);
    crypto::Bytes frame;
    bool accepted = false;
    if (!parsed) {
      frame = encode_prepare_refusal("malformed prepare body");
    } else {
      log::debug(kRecvTarget, "webrtc receiver: prepare request received",
                 {{"session", parsed->session_id.substr(0, 32)}, {"bytes", body.size()}});
      const bool streams = handler->offers_upload_stream();
      // Copied first, because the parsed body is moved into the handler on the next line and the
      // answer still needs the id.
      const std::string sid = parsed->session_id;
      auto outcome = co_await handler->prepare(std::move(*parsed));
      if (!outcome) {
        frame = encode_prepare_refusal(outcome.error());
      } else {
        PrepareResp resp{true, sid, std::move(*outcome), "", streams};
        auto json = encode_prepare_resp_json(resp);
        if (!json) {
          // Tokens or a session id that cannot be written as JSON become a refusal, so the sender
          // is not left waiting.
          frame = encode_prepare_refusal("encode prepare resp");
        } else if (json->size() > kDcMessageLimit - 1) {
          frame = encode_prepare_refusal("prepare resp too large for one datachannel message");
        } else {
          frame = encode_dc_frame(DcKind::PrepareAnswer, crypto::as_bytes(*json));
          accepted = true;
        }
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    answer("prepare", frame);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    log::debug(kRecvTarget, "webrtc receiver: prepare answer written",
               {{"session", session}, {"ok", accepted}, {"bytes", frame.size()}, {"ms", ms.count()}});
  }

  // Collects the pieces of a long prepare and hands the whole body to prepare(). The first byte is
  // 0 on the last piece, and the rest is content, hence the "- 1" in the size sums.
  asio::awaitable<void> prepare_part(crypto::ByteView body) {
    if (body.empty()) co_return;
    const bool last = body[0] == 0;
    // Tested before the piece is stored, so the assembler does not grow past the bound. A total of
    // exactly 67,108,864 bytes still passes.
    if (!prepare_outgrown && prepare_pieces.pending_bytes() + body.size() - 1 > kDcPrepareLimit) {
      log::warn(kRecvTarget, "webrtc receiver: prepare in pieces outgrew its bound",
                {{"bytes", prepare_pieces.pending_bytes() + body.size() - 1}, {"limit", kDcPrepareLimit}});
      prepare_pieces.clear();
      prepare_outgrown = true;
    }
    // Pieces that are not the last get no answer, so the refusal waits for the last one. If the
    // piece that broke the bound is itself the last, it is answered at once. Clearing the flag
    // lets the next prepare start afresh.
    if (prepare_outgrown) {
      if (!last) co_return;
      prepare_outgrown = false;
      answer("prepare", encode_prepare_refusal("prepare body too large"));
      co_return;
    }
    auto whole = prepare_pieces.feed(body);
    if (!whole) {
      answer("prepare", encode_prepare_refusal("malformed prepare body"));
    } else if (*whole) {
      co_await prepare(crypto::as_bytes(**whole));
    }
  }

  asio::awaitable<void> upload(crypto::ByteView body) {
    // Counted before parsing, so malformed uploads are included.
    ++counters->per_block;
    auto env = parse_upload_envelope(body);
    if (!env) {
      status("upload", false, "malformed upload envelope");
      co_return;
    }
    // The envelope's token is a view on the message, so the handler is given a string of its own.
    // The payload stays a view, valid because the message is kept until the ingest ends.
    std::string token(env->token);
    auto r = co_await handler->ingest(env->file, std::move(token), env->offset, env->payload);
    if (r) {
      status("upload", true, "");
      co_return;
    }
    log::debug(kRecvTarget, "webrtc receiver: block refused",
               {{"file", crypto::hex_lower(env->file)}, {"offset", env->offset}, {"reason", r.error()}});
    status("upload", false, r.error());
  }

  asio::awaitable<void> stream_begin(crypto::ByteView body) {
    ++counters->stream_arms;
    // One stream at a time. A refused stream still counts as in flight until its stream-end
    // arrives, and the refusal here leaves the running stream untouched.
    if (stream) {
      log::debug(kRecvTarget, "webrtc receiver: stream-begin refused stream-in-flight");
      status("stream-begin", false, "stream-in-flight");
      co_return;
    }
    auto env = parse_upload_envelope(body);
    if (!env) {
      log::debug(kRecvTarget, "webrtc receiver: stream-begin refused, malformed");
      status("stream-begin", false, "malformed stream-begin envelope");
      co_return;
    }
    std::string token(env->token);
    auto r = co_await handler->begin_stream(env->file, token, env->offset);
    log::debug(kRecvTarget, "webrtc receiver: stream-begin",
               {{"file", crypto::hex_lower(env->file)}, {"offset", env->offset}, {"refused", r ? "" : r.error()}});
    // A refused begin leaves no record behind, so there is nothing to release and data that
    // follows is dropped.
    if (!r) {
      status("stream-begin", false, r.error());
      co_return;
    }
    // The values follow StreamRecord's member order. The handler's answer plus 16 becomes the
    // frame limit: an answer of 65,536 allows lengths up to 65,552. The start offset is stored
    // twice, once to advance and once to stay for the byte total.
    stream = StreamRecord{std::move(token), {}, std::nullopt, std::chrono::steady_clock::now(), handler,
                          env->file, env->offset, std::uint64_t{*r} + 16, env->offset, 0};
    status("stream-begin", true, "");
  }

  // Ends intake but keeps the record, so stream_end can still answer with the reason and release
  // the file. The status goes out at once, without waiting for the stream's end, and uses the
  // reason before it is moved into the record.
  void refuse_mid_body(std::string reason) {
    log::debug(kRecvTarget, "webrtc receiver: stream refused mid-body",
               {{"file", crypto::hex_lower(stream->file)},
                {"offset", stream->offset},
                {"frames", stream->frames},
                {"reason", reason}});
    status("stream-data", false, reason);
    stream->refusal = std::move(reason);
    stream->handler.reset();
  }

  // Cuts the byte stream into frames, whatever the message borders were, and ingests them in
  // order. Say two frames of length 100 arrive as 150 and 58 bytes: the first call ingests 104
  // bytes and keeps 46, the second completes the other frame.
  asio::awaitable<void> stream_data(crypto::ByteView body) {
    if (!stream || stream->refusal) co_return;
    auto& s = *stream;
    s.buffer.insert(s.buffer.end(), body.begin(), body.end());
    // Marks how far the buffer is used up. The used bytes are erased once at the end, since
    // erasing after each frame would shift the rest every time and would move data under the view.
    std::size_t at = 0;
    while (s.buffer.size() - at >= 4) {
      const std::uint64_t len = (std::uint64_t{s.buffer[at]} << 24) | (std::uint64_t{s.buffer[at + 1]} << 16) |
                                (std::uint64_t{s.buffer[at + 2]} << 8) | s.buffer[at + 3];
      // Checked as soon as the four header bytes are there, so a huge length is refused before its
      // body is collected.
      if (len == 0 || len > s.max_frame) {
        s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(at));
        refuse_mid_body("truncated-frame-header");
        co_return;
      }
      // The frame's body is not complete yet; its header stays in the buffer and is read again
      // with the next message.
      if (s.buffer.size() - at < len + 4) break;
      // A view on the buffer, which nothing touches until the ingest ends: a
      // frame is a whole block, and a copy of each cost a memcpy of the file.
      const std::span<const std::uint8_t> frame(s.buffer.data() + at, len + 4);
      at += len + 4;
      auto r = co_await s.handler->ingest(s.file, s.token, s.offset, frame);
      if (!r) {
        s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(at));
        refuse_mid_body(r.error());
        co_return;
      }
      // The handler got the frame with its header, so the offset moves by both: a length of 100
      // advances it by 104.
      s.offset += len + 4;
      ++s.frames;
    }
    // Keeps just the start of an unfinished frame for the next message.
    s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void stream_end() {
    if (!stream) {
      log::debug(kRecvTarget, "webrtc receiver: stream-end with no stream in flight");
      status("stream-end", false, "no-stream-in-flight");
      return;
    }
    // The record is taken out before the file is released, so a new stream may begin after this
    // and the destructor finds nothing left to release.
    StreamRecord s = std::move(*stream);
    stream.reset();
    handler->stream_release(s.file);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.started).count();
    log::debug(kRecvTarget, "webrtc receiver: stream-end",
               {{"file", crypto::hex_lower(s.file)},
                {"bytes", s.offset - s.start_offset},
                {"frames", s.frames},
                {"leftover", s.buffer.size()},
                {"failed", s.refusal.value_or("")},
                {"ms", ms}});
    // An earlier refusal wins over leftover bytes, because it is the first cause. Leftover bytes
    // alone mean that the last frame was cut short.
    if (s.refusal) {
      status("stream-end", false, *s.refusal);
    } else if (!s.buffer.empty()) {
      status("stream-end", false, "truncated-frame-body");
    } else {
      status("stream-end", true, "");
    }
  }

  // Sends one message to its handler. Oversized, empty and unknown messages get no answer, and the
  // caller must keep the message alive until this ends, since the frame's body is a view on it.
  asio::awaitable<void> handle(const crypto::Bytes& message) {
    if (message.size() > kDcMessageLimit) {
      log::warn(kRecvTarget, "webrtc: oversized datachannel message dropped", {{"bytes", message.size()}});
      co_return;
    }
    auto frame = decode_dc_frame(message);
    if (!frame) co_return;
    switch (static_cast<DcKind>(frame->kind)) {
      case DcKind::Prepare:
        co_await prepare(frame->body);
        break;
      case DcKind::Upload:
        co_await upload(frame->body);
        break;
      case DcKind::StreamBegin:
        co_await stream_begin(frame->body);
        break;
      case DcKind::StreamData:
        co_await stream_data(frame->body);
        break;
      case DcKind::StreamEnd:
        stream_end();
        break;
      case DcKind::PreparePart:
        co_await prepare_part(frame->body);
        break;
      // A probe asks for no answer, and the other two kinds are ones the receiver itself sends.
      // Values outside the enum match no case and are dropped the same way.
      case DcKind::PrepareAnswer:
      case DcKind::Status:
      case DcKind::Probe:
        break;
    }
  }
};

}  // namespace receiver_internal

using namespace receiver_internal;

asio::awaitable<void> run_receiver_reader(std::shared_ptr<WebrtcRecvHandler> handler, EstablishedPeer peer,
                                          std::string session_text, std::shared_ptr<ReceiverCounters> counters) {
  using namespace asio::experimental::awaitable_operators;
  Reader r{std::move(handler), std::move(peer), std::move(session_text), std::move(counters), std::nullopt};
  // Subscribed once, before the loop, so a failure during the handling of a message is still
  // noticed afterwards.
  auto ice = r.peer.ice_failed->subscribe();
  for (;;) {
    // Subscribed before the queue is tried: a message that arrives between the empty pop and the
    // wait then counts as a change, and the wait ends instead of missing it.
    auto arrivals = r.peer.inbound->subscribe();
    // Waiting messages are taken before the closed and ICE tests, so what was queued when the
    // channel closed is still served.
    if (auto m = r.peer.inbound->try_pop()) {
      co_await r.handle(*m);
      continue;
    }
    if (r.peer.inbound->closed() || ice.has_changed() || r.peer.ice_failed->get()) break;
    (void)co_await (arrivals.changed() || ice.changed());
  }
  log::debug(kRecvTarget, "webrtc receiver: reader exited, the inbound queue closed or ice failed",
             {{"stream_in_flight", r.stream.has_value()},
              {"ice_failed", r.peer.ice_failed->get()},
              {"stream_arms", r.counters->stream_arms.load()},
              {"per_block", r.counters->per_block.load()}});
}

ReceiverHandle::ReceiverHandle(WebrtcEnv env, EstablishedPeer peer, AbortableTask reader,
                               std::shared_ptr<ReceiverCounters> counters)
    : env_(std::move(env)), peer_(std::move(peer)), reader_(std::move(reader)), counters_(std::move(counters)) {}

// Runs without waiting: it aborts the reader and closes the queue's receiving side, whereas
// close() can also await the connection's shutdown. After close() there is nothing left to do.
ReceiverHandle::~ReceiverHandle() {
  if (closed_) return;
  if (!reader_.is_finished()) log::debug(kRecvTarget, "webrtc receiver: dropped, reader still running, aborted");
  reader_.abort();
  if (peer_.inbound) peer_.inbound->close_receiver();
}

asio::awaitable<void> ReceiverHandle::close() {
  if (closed_) co_return;
  // Set before the wait below, so a second call, or the destructor, does not repeat the shutdown.
  closed_ = true;
  log::debug(kRecvTarget, "webrtc receiver: closed, reader aborted");
  // The reader is stopped first, so it does not take messages from a connection being closed.
  reader_.abort();
  co_await close_peer_connection(env_, peer_.pc, peer_.inbound);
}

// The environment is a reference used again after the negotiation, so it must live until this
// coroutine ends. A failed negotiation returns its error unchanged, without calling on_pair or
// starting a reader.
asio::awaitable<Result<std::shared_ptr<WebrtcReceiverHandle>>> open_webrtc_receiver(
    const WebrtcEnv& env, std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
    std::shared_ptr<WebrtcRecvHandler> handler, std::function<void(const SelectedPair&)> on_pair) {
  std::vector<IceServer> servers = stun_ice_servers();
  auto peer = co_await webrtc_establish(env, std::move(servers), std::move(line), session, WebrtcRole::Answerer,
                                        ice_policy_from_env());
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (on_pair) {
    // The pair as the stack says now; else the last one it reported.
    std::optional<SelectedPair> pair = peer->pc->selected_pair();
    if (!pair && peer->trace) pair = peer->trace->selected();
    // With no pair known from either source, the callback is not called at all.
    if (pair) on_pair(*pair);
  }
  const std::string sid = crypto::hex_lower(session);
  log::debug(kRecvTarget, "webrtc receiver: channel open, reader started", {{"session", sid}});
  auto counters = std::make_shared<ReceiverCounters>();
  // The reader gets a copy of the peer here and the handle takes the original below, so the move
  // has to come after the spawn.
  auto reader = spawn_abortable(co_await asio::this_coro::executor,
                                run_receiver_reader(std::move(handler), *peer, sid, counters));
  co_return std::make_shared<ReceiverHandle>(env, std::move(*peer), std::move(reader), std::move(counters));
}

}  // namespace qv::transports::webrtc
