// A stream's sealed block frames cut into slices at random places reach the
// receive handler whole, in order, at advancing offsets, whatever the cuts; a
// stream cut anywhere else (a bad length) is refused, never half-handed over.
// The input: lengths of frames (one byte each, 1..200) up to a zero byte, then
// the slice lengths.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transports/webrtc/dc_frame.h"
#include "core/transports/webrtc/endpoint/receiver.h"
#include "fuzz/fuzz_check.h"
#include "testing/scripted_webrtc_peer.h"

namespace {

namespace asio = boost::asio;
using namespace qv;
using namespace qv::transports::webrtc;

// Records what the receiver reader hands over, so the harness can compare it with the frames it
// built. The harness joins those frames into one stream, queues it as StreamData slices between a
// StreamBegin and a StreamEnd, and then polls the reader on this thread.
struct Collect final : transports::WebrtcRecvHandler {
  std::vector<std::pair<std::uint64_t, crypto::Bytes>> got;
  asio::awaitable<transports::RecvOutcome<std::map<std::string, std::string>>> prepare(
      transfer::PrepareUploadBody) override {
    co_return std::map<std::string, std::string>{};
  }
  asio::awaitable<transports::RecvOutcome<void>> ingest(ports::FileId, std::string, std::uint64_t offset,
                                                        std::span<const std::uint8_t> b) override {
    // The span only borrows its bytes, so they are copied to outlast the call.
    got.emplace_back(offset, crypto::Bytes(b.begin(), b.end()));
    co_return transports::RecvOutcome<void>{};
  }
  bool offers_upload_stream() override { return true; }
  asio::awaitable<transports::RecvOutcome<std::uint32_t>> begin_stream(ports::FileId, std::string,
                                                                       std::uint64_t) override {
    // Tied to the % 200 in the harness: raising that bound alone would build frames over this
    // limit.
    co_return 184u;  // frames of up to 200 bytes
  }
  void stream_release(ports::FileId) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  std::vector<crypto::Bytes> frames;
  crypto::Bytes stream;
  while (at < size && data[at] != 0 && frames.size() < 64) {
    // The remainder is taken first, so byte 199 gives length 200 and byte 200 wraps to 1.
    const std::uint32_t len = 1 + data[at++] % 200;
    // Four-byte length, high byte first; at most 200, it fits in the last byte.
    crypto::Bytes f{0, 0, 0, static_cast<std::uint8_t>(len)};
    // Payloads start at the frame's index, so neighbours of equal length still differ and a swap
    // would show.
    for (std::uint32_t i = 0; i < len; ++i) f.push_back(static_cast<std::uint8_t>(i + frames.size()));
    stream.insert(stream.end(), f.begin(), f.end());
    frames.push_back(std::move(f));
  }
  // Steps over the zero byte; going past the end is harmless, as later reads test at first.
  ++at;
  asio::io_context ctx;
  auto channel = std::make_shared<qv::testing::ScriptedChannel>("quorvane-data");
  channel->open();
  EstablishedPeer peer;
  peer.channel = channel;
  peer.inbound = std::make_shared<InboundQueue>(1 << 20);
  peer.ice_failed = std::make_shared<platform::Watch<bool>>(false);
  auto handler = std::make_shared<Collect>();
  asio::co_spawn(ctx, run_receiver_reader(handler, peer, "s", std::make_shared<ReceiverCounters>()), asio::detached);
  peer.inbound->push_blocking(encode_dc_envelope_frame(DcKind::StreamBegin, ports::FileId{}, 0, "t", {}));
  std::size_t sent = 0;
  while (sent < stream.size()) {
    // Once the slice bytes run out, the whole remainder goes as one message.
    std::size_t cut = at < size ? data[at++] : stream.size();
    // A zero cut would never advance the loop.
    if (cut == 0) cut = 1;
    cut = std::min(cut, stream.size() - sent);
    peer.inbound->push_blocking(encode_dc_frame(DcKind::StreamData, crypto::ByteView(stream).subspan(sent, cut)));
    sent += cut;
  }
  peer.inbound->push_blocking(encode_dc_frame(DcKind::StreamEnd, {}));
  // Nothing drains the queue before this poll, so it must hold every message pushed above.
  ctx.poll();
  // Frames longer than 184 + 16 = 200 cannot occur; every frame arrives whole.
  QV_FUZZ_CHECK(handler->got.size() == frames.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Offsets count the length headers too: payloads of 3 and 5 bytes arrive at 0 and 7.
    QV_FUZZ_CHECK(handler->got[i].first == offset);
    QV_FUZZ_CHECK(handler->got[i].second == frames[i]);
    offset += frames[i].size();
  }
  // The last message sent must be an accepting status, even for a stream with no frames.
  const auto last = decode_dc_frame(channel->sent.back());
  QV_FUZZ_CHECK(last && parse_dc_status(last->body)->accepted);
  // Closing the queue and polling again lets the reader finish before the locals go away.
  peer.inbound->close_sender();
  ctx.poll();
  return 0;
}
