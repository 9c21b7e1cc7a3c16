// The stream route's runtime: "/upload-stream" read from its connection frame
// by frame, one at a time or, from two blocks on, pipelined over cores, each
// frame committed through the server state's stream steps (block_uploads.cpp).
#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>

#include "core/transfer/ordered_block_pipeline.h"
#include "core/transports/lan/server_runtime_internal.h"

namespace qv::lan {

namespace {

// The stream route's reader: the body bytes that came with the head, then
// the connection, never past the declared length.
// A read bound by its pieces alone, with no end for the whole.
constexpr std::uint64_t kNoWholeDeadline = std::numeric_limits<std::uint64_t>::max();

// A read that failed because the carrier failed under it, not because the
// sender ended its stream (a close, clean or not) or this server stopped.
bool carrier_broke(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::timed_out || ec == asio::error::network_reset ||
         ec == asio::error::network_down || ec == asio::error::network_unreachable ||
         ec == asio::error::host_unreachable;
}

struct SrvStreamReader {
  SrvTlsStream& s;
  SrvDeadline& g;
  std::chrono::milliseconds piece_bound;
  crypto::Bytes buffered;
  std::size_t buffered_at = 0;
  std::uint64_t remaining = 0;
  // Told at once when a read ends on the carrier (no piece within its
  // bound, or the connection broken under the stream), before the blocks
  // still in the receiver are done with.
  std::function<void(ports::LanDataLoss)> on_carrier_loss{};

  awaitable<bool> read_exact(std::uint8_t* out, std::size_t n) {
    if (n > remaining) co_return false;
    std::size_t done = 0;
    const std::size_t have = std::min(n, buffered.size() - buffered_at);
    std::copy_n(buffered.begin() + static_cast<std::ptrdiff_t>(buffered_at), have, out);
    buffered_at += have;
    done += have;
    if (done == n) {
      remaining -= n;
      co_return true;
    }
    // Each piece must come within the bound of the one before it (or of the
    // start). One watch per read keeps that rule: a piece that came moves its
    // end on, where arming a watch anew for each piece spawned and cancelled
    // one for every 256 KiB of the stream.
    g.arm_at(kNoWholeDeadline, piece_bound);
    while (done < n) {
      const std::size_t piece = std::min(kStreamReadPiece, n - done);
      std::size_t filled = 0;
      while (filled < piece) {
        auto [ec, got] = co_await s.read_some(std::span(out + done + filled, piece - filled));
        if (ec || got == 0) {
          const bool stalled = g.expired();
          g.disarm();
          if ((stalled || carrier_broke(ec)) && on_carrier_loss) {
            on_carrier_loss(stalled ? ports::LanDataLoss::Stalled : ports::LanDataLoss::Broke);
          }
          co_return false;
        }
        filled += got;
      }
      g.progress();
      done += filled;
    }
    g.disarm();
    remaining -= n;
    co_return true;
  }

  // Declared body bytes still on the connection.
  std::uint64_t unread() const { return remaining - (buffered.size() - buffered_at); }
};

// How many frames of one stream may be in the receiver at once (read, being
// opened, waiting for their turn, being written); so a stream holds at most
// this many blocks of memory.
constexpr std::size_t kSrvStreamDepth = 4;

// A stream of two blocks or more, spread over cores: this task reads frames;
// workers open and check them and write each checked block at its own offset
// (several at once, straight from the page-aligned buffer where the disk
// allows); one at a time, in block order, the commit feeds the whole-file
// hash, moves the counters and reports progress, so what counts as committed
// is still a contiguous prefix of written, checked blocks. A refused frame
// ends the stream with its refusal, as the one-at-a-time loop does. Every
// block written ahead passed its block hash, so a block that another route
// committed meanwhile is only ever overwritten with its own bytes.
awaitable<SrvStreamOutcome> srv_pipelined_frames(SrvStreamReader& reader, ServerState& state,
                                                 const StreamAdmission& grant, const transfer::PartialFileSpec& spec,
                                                 const std::string& stext, const std::string& ftext,
                                                 const LanRequest& req) {
  const std::uint64_t max_l = std::uint64_t{grant.block_size} + transfer::kFrameTagSize;
  std::mutex refusal_mu;
  std::optional<std::pair<std::uint16_t, std::string>> refusal;
  std::optional<transfer::BlockWriteAhead> ahead = state.granted_write_ahead(grant);
  std::uint64_t committed_through = grant.first_block;  // the serial step's own, read after finish()
  transfer::PipelineSteps steps;
  steps.parallel = [&spec, &ahead](transfer::PipelineSlot& s) -> Status {
    auto opened = transfer::open_frame_in_place(spec, s.index, std::span(s.bytes.data(), s.length));
    if (!opened) return fail(opened.error());
    if (ahead) return ahead->write(s.index, *opened);
    return {};
  };
  steps.serial = [&](transfer::PipelineSlot& s) -> Status {
    Result<crypto::ByteView> opened =
        s.parallel ? Result<crypto::ByteView>(crypto::ByteView(s.bytes.data() + transfer::kFrameHeaderSize,
                                                               s.length - transfer::kFrameOverhead))
                   : Result<crypto::ByteView>(std::unexpected(s.parallel.error()));
    const bool written = s.parallel && ahead && ahead->takes(s.index);
    auto bad = state.stream_opened_frame(stext, ftext, grant, s.index, s.length, opened, written, req.peer_ip);
    if (!bad) {
      committed_through = s.index + 1;
      return {};
    }
    std::lock_guard l(refusal_mu);
    refusal = std::move(bad);
    return fail(ErrorKind::Protocol, "frame refused");
  };
  transfer::OrderedBlockPipeline pipe(
      {.depth = kSrvStreamDepth,
       .workers = 3,
       .buffer_size = grant.block_size + transfer::kFrameOverhead,
       .aligned_at = transfer::kFrameHeaderSize},
      steps);
  // Entered while this task lives, so the server's stop can end its waits.
  struct Entered {
    ServerState& state;
    transfer::OrderedBlockPipeline& pipe;
    ~Entered() { state.leave_pipeline(pipe); }
  } entered{state, pipe};
  state.enter_pipeline(pipe);
  std::uint64_t index = grant.first_block;
  std::optional<SrvStreamOutcome> early;  // how the body ended when it ended short
  for (;;) {
    if (reader.remaining == 0) break;
    if (reader.remaining < 4) {
      early = SrvStreamOutcome{error_response(400, "truncated-frame-header"), false};
      break;
    }
    transfer::PipelineSlot* slot = co_await pipe.acquire();
    if (!slot) {
      // The server stops.
      early = SrvStreamOutcome{std::nullopt, false};
      break;
    }
    if (pipe.failure()) {
      pipe.release(slot);
      break;
    }
    const bool head = co_await reader.read_exact(slot->bytes.data(), 4);
    if (!head) {
      pipe.release(slot);
      early = SrvStreamOutcome{std::nullopt, false};
      break;
    }
    const std::uint64_t l = transfer::frame_length_at(slot->bytes);
    if (l == 0 || l > max_l || l > reader.remaining) {
      pipe.release(slot);
      early = SrvStreamOutcome{error_response(400, "truncated-frame-header"), false};
      break;
    }
    const bool body = co_await reader.read_exact(slot->bytes.data() + 4, static_cast<std::size_t>(l));
    if (!body) {
      pipe.release(slot);
      early = SrvStreamOutcome{std::nullopt, false};
      break;
    }
    slot->index = index++;
    slot->length = static_cast<std::size_t>(l) + 4;
    pipe.submit(slot);
  }
  Status done = co_await pipe.finish();
  // A stream that ended early leaves nothing past its committed blocks.
  if (ahead && (!done || early)) state.cut_back_written_ahead(grant, *ahead, committed_through);
  if (!done) {
    std::lock_guard l(refusal_mu);
    if (refusal) co_return SrvStreamOutcome{error_response(refusal->first, refusal->second), false};
    // Not refused: the server stopped with blocks still in the steps.
    if (!early) co_return SrvStreamOutcome{std::nullopt, false};
  }
  if (early) co_return std::move(*early);
  auto end = state.stream_end(stext, ftext, grant, req.peer_ip);
  if (end) co_return SrvStreamOutcome{error_response(end->first, end->second), false};
  co_return SrvStreamOutcome{LanResponse{{}, 200}, req.keep_alive};
}

}  // namespace

awaitable<SrvStreamOutcome> serve_upload_stream(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b,
                                             const LanRequest& req, crypto::Bytes head_rest, ServerState& state,
                                             detail_server::SrvBodyBudget& budget,
                                             const std::function<void()>& admitted) {
  auto q = [&](std::string_view k) { return query_param(req, k); };
  const std::string stext = q("sessionId");
  const std::string ftext = q("fileId");
  if (stext.empty() || ftext.empty()) co_return SrvStreamOutcome{error_response(400, "missing-params"), false};
  auto grant = state.admit_upload_stream(stext, ftext, q("token"), parse_lenient_u64(q("offset")));
  if (!grant) {
    // A sender runs one stream of a file at a time: a second one means the
    // first went with a carrier that failed silently (a cable out, a link
    // down and up) and is only still read here. It is ended, so the sender's
    // retry a moment later is admitted from what was committed, rather than
    // after the dead stream's piece bound, a minute.
    if (grant.error().second == "stream-in-flight") state.end_file_stream(stext, ftext);
    const std::uint64_t came = std::min<std::uint64_t>(head_rest.size(), req.content_length);
    co_return SrvStreamOutcome{error_response(grant.error().first, grant.error().second), false,
                               req.content_length - came};
  }
  admitted();
  std::optional<transfer::PartialFileSpec> spec;
  if (grant->total_blocks >= grant->first_block + 2) spec = state.granted_spec(*grant);
  // The blocks in flight are held bodies too: every stream at once must fit
  // in the same budget as the ordinary uploads.
  const std::uint64_t frame_bytes = std::uint64_t{grant->block_size} + transfer::kFrameOverhead;
  const std::uint64_t held = spec ? kSrvStreamDepth * frame_bytes : std::min(frame_bytes, req.content_length);
  const auto lease = budget.take(held);
  if (!lease) {
    state.clear_stream_in_flight(stext, ftext);
    const std::uint64_t came = std::min<std::uint64_t>(head_rest.size(), req.content_length);
    co_return SrvStreamOutcome{srv_busy_response(), false, req.content_length - came};
  }
  // A session the sender moved to another carrier ends this stream from
  // outside (end_session_streams): it will never finish, and its claim on
  // the file would hold the stream that carries on elsewhere for a whole
  // piece bound.
  struct Closable {
    ServerState& state;
    const std::string& stext;
    const std::string& ftext;
    std::shared_ptr<bool> live = std::make_shared<bool>(true);
    ~Closable() {
      *live = false;
      state.leave_stream_closer(stext, ftext);
    }
  } closable{state, stext, ftext};
  state.enter_stream_closer(stext, ftext, g.closer(closable.live));
  SrvStreamReader reader{s, g, b.stream_piece, std::move(head_rest), 0, req.content_length};
  // Real time, only to order the stream against the control lines admitted
  // around it.
  reader.on_carrier_loss = [&state, &stext, &req, began = std::chrono::steady_clock::now()](ports::LanDataLoss how) {
    state.note_stream_carrier_loss(stext, how, req.peer_ip, began);
  };
  if (reader.buffered.size() > req.content_length) reader.buffered.resize(req.content_length);
  if (spec) {
    SrvStreamOutcome piped = co_await srv_pipelined_frames(reader, state, *grant, *spec, stext, ftext, req);
    state.clear_stream_in_flight(stext, ftext);
    piped.unread = reader.unread();
    co_return piped;
  }
  const std::uint64_t max_l = std::uint64_t{grant->block_size} + transfer::kFrameTagSize;
  // No frame is longer than the body: a small file's upload does not zero a
  // whole block's buffer.
  crypto::Bytes frame(static_cast<std::size_t>(held));
  std::uint64_t index = grant->first_block;
  SrvStreamOutcome out;
  for (;;) {
    if (reader.remaining == 0) {
      auto end = state.stream_end(stext, ftext, *grant, req.peer_ip);
      if (end) {
        out = {error_response(end->first, end->second), false};
      } else {
        out = {LanResponse{{}, 200}, req.keep_alive};
      }
      break;
    }
    if (reader.remaining < 4) {
      out = {error_response(400, "truncated-frame-header"), false};
      break;
    }
    if (!co_await reader.read_exact(frame.data(), 4)) {
      out = {std::nullopt, false};
      break;
    }
    const std::uint64_t l = transfer::frame_length_at(frame);
    if (l == 0 || l > max_l || l > reader.remaining) {
      out = {error_response(400, "truncated-frame-header"), false};
      break;
    }
    if (!co_await reader.read_exact(frame.data() + 4, static_cast<std::size_t>(l))) {
      out = {std::nullopt, false};
      break;
    }
    auto bad = state.stream_frame(stext, ftext, *grant, index,
                                  crypto::ByteView(frame.data(), static_cast<std::size_t>(l) + 4), req.peer_ip);
    if (bad) {
      out = {error_response(bad->first, bad->second), false};
      break;
    }
    ++index;
  }
  state.clear_stream_in_flight(stext, ftext);
  out.unread = reader.unread();
  co_return out;
}

}  // namespace qv::lan
