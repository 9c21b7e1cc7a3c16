#include "core/services/nearby/webrtc/webrtc_sender_prepare.h"

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/services/nearby/webrtc/webrtc_recv_handlers.h"
#include "core/transports/lan/localsend/prepare_request_internal.h"
#include "core/transports/webrtc/dc_frame.h"

namespace qv::nearby {

namespace {

ports::DataResult<ports::PrepareUploadReply> prepare_fails(std::string text) {
  return std::unexpected(ports::DataPlaneError::transport(std::move(text)));
}

}  // namespace

std::optional<ports::DataPlaneError> webrtc_prepare_body_too_large(std::size_t body_bytes) {
  if (body_bytes <= transports::webrtc::kDcPrepareLimit) return std::nullopt;
  return ports::DataPlaneError::transport(fmt::format("prepare body is {} bytes, above the {} byte prepare limit",
                                                      body_bytes, transports::webrtc::kDcPrepareLimit));
}

boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> webrtc_sender_prepare(
    transports::WebrtcLane& lane, ports::SessionId session, ports::SessionPubKey session_pub_key,
    std::vector<transfer::FileMeta> files) {
  namespace dc = transports::webrtc;
  Result<std::string> body = lan::encode_prepare_upload_body(session, session_pub_key, files);
  files.clear();
  if (!body) co_return prepare_fails(fmt::format("encode prepare: {}", body.error().text));
  if (auto too_large = webrtc_prepare_body_too_large(body->size())) co_return std::unexpected(std::move(*too_large));
  // A body too long for one message goes in pieces, answered once.
  std::vector<crypto::Bytes> frames = dc::encode_dc_prepare_frames(*body);
  body->clear();
  Result<crypto::Bytes> answer = co_await lane.webrtc_request(std::move(frames), lane.prepare_timeout(), true);
  if (!answer) co_return std::unexpected(ports::DataPlaneError::transport(answer.error().text));
  auto decoded = dc::decode_dc_frame(*answer);
  if (!decoded) co_return prepare_fails("empty webrtc response");
  if (decoded->kind != static_cast<std::uint8_t>(dc::DcKind::PrepareAnswer)) {
    co_return prepare_fails("unexpected webrtc response to prepare");
  }
  auto resp = dc::decode_prepare_resp(
      std::string_view(reinterpret_cast<const char*>(decoded->body.data()), decoded->body.size()));
  if (!resp) co_return prepare_fails(fmt::format("decode prepare resp: {}", resp.error()));
  if (!resp->ok) {
    if (resp->reason == kEngineRefusal) co_return prepare_fails(fmt::format("{}: engine", "peer could not save"));
    if (resp->reason == kReceiverDeclined) co_return prepare_fails("the transfer was declined: Peer");
    co_return prepare_fails(fmt::format("prepare rejected: {}", resp->reason));
  }
  ports::PrepareUploadReply reply;
  if (resp->session_id.size() != 32 || !crypto::hex_decode_into(resp->session_id, reply.session_id)) {
    reply.session_id = session;
  }
  if (resp->tokens) reply.tokens = std::move(*resp->tokens);
  reply.upload_stream = resp->upload_stream;
  co_return reply;
}

}  // namespace qv::nearby
