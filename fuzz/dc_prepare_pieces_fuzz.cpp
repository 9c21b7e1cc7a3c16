// Messages of any kind and body reach the channel receiver's reader, with
// prepare pieces among them: the reader never answers a prepare that was not
// asked (one answer per prepare frame or last piece at most), never hands
// the handler a prepare it did not get whole, and a well-formed prepare sent
// in pieces after the noise is answered as accepted.
// The input: messages, each a one-byte length (0 ends the noise) then that
// many bytes (kind byte first).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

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

struct CountPrepares final : transports::WebrtcRecvHandler {
  std::size_t prepares = 0;
  asio::awaitable<transports::RecvOutcome<std::map<std::string, std::string>>> prepare(
      transfer::PrepareUploadBody) override {
    ++prepares;
    co_return std::map<std::string, std::string>{};
  }
  asio::awaitable<transports::RecvOutcome<void>> ingest(ports::FileId, std::string, std::uint64_t,
                                                        std::span<const std::uint8_t>) override {
    co_return transports::RecvOutcome<void>{};
  }
  bool offers_upload_stream() override { return false; }
  asio::awaitable<transports::RecvOutcome<std::uint32_t>> begin_stream(ports::FileId, std::string,
                                                                       std::uint64_t) override {
    co_return std::unexpected(std::string("stream-unsupported"));
  }
  void stream_release(ports::FileId) override {}
};

std::size_t prepare_answers(const std::vector<crypto::Bytes>& sent) {
  std::size_t n = 0;
  for (const auto& m : sent) {
    if (!m.empty() && m[0] == static_cast<std::uint8_t>(DcKind::PrepareAnswer)) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context ctx;
  auto channel = std::make_shared<qv::testing::ScriptedChannel>("quorvane-data");
  channel->open();
  EstablishedPeer peer;
  peer.channel = channel;
  peer.inbound = std::make_shared<InboundQueue>(1 << 20);
  peer.ice_failed = std::make_shared<platform::Watch<bool>>(false);
  auto handler = std::make_shared<CountPrepares>();
  asio::co_spawn(ctx, run_receiver_reader(handler, peer, "s", std::make_shared<ReceiverCounters>()), asio::detached);

  std::size_t at = 0;
  std::size_t asked = 0;       // prepare frames and last pieces
  bool piece_open = false;     // a piece that said more follow, not closed yet
  while (at < size && data[at] != 0) {
    const std::size_t len = data[at++];
    const std::size_t n = std::min(len, size - at);
    crypto::Bytes m(data + at, data + at + n);
    at += n;
    if (!m.empty() && m[0] == static_cast<std::uint8_t>(DcKind::Prepare)) ++asked;
    if (m.size() >= 2 && m[0] == static_cast<std::uint8_t>(DcKind::PreparePart)) {
      if (m[1] == 0) ++asked;
      piece_open = m[1] != 0;
    }
    peer.inbound->push_blocking(m);
  }
  ctx.poll();
  QV_FUZZ_CHECK(prepare_answers(channel->sent) <= asked);
  QV_FUZZ_CHECK(handler->prepares <= asked);

  // A noise piece left open joins the next prepare's first piece: close it.
  if (piece_open) {
    peer.inbound->push_blocking(encode_dc_frame(DcKind::PreparePart, crypto::Bytes{0}));
    ctx.poll();
  }
  const std::size_t before = prepare_answers(channel->sent);
  const std::size_t handled = handler->prepares;
  std::string body =
      R"({"session_id":"00112233445566778899aabbccddeeff","session_pub_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","files":[],"pad":")";
  body.append(kDcMessageLimit, 'p');
  body += "\"}";
  for (const auto& f : encode_dc_prepare_frames(body)) peer.inbound->push_blocking(f);
  ctx.poll();
  QV_FUZZ_CHECK(prepare_answers(channel->sent) == before + 1);
  QV_FUZZ_CHECK(handler->prepares == handled + 1);
  const auto last = decode_dc_frame(channel->sent.back());
  QV_FUZZ_CHECK(last && last->kind == static_cast<std::uint8_t>(DcKind::PrepareAnswer));
  const auto resp = decode_prepare_resp(std::string_view(reinterpret_cast<const char*>(last->body.data()), last->body.size()));
  QV_FUZZ_CHECK(resp && resp->ok);
  peer.inbound->close_sender();
  ctx.poll();
  return 0;
}
