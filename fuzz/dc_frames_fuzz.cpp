// A message of the "quorvane-data" channel through every reader the channel
// has: the frame, the upload envelope, the status and the prepare answer. An
// envelope that reads must write back to the same bytes; a prepare answer that
// reads must read again from its own writing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transports/webrtc/dc_frame.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::transports::webrtc;
  const qv::crypto::ByteView message(data, size);
  auto frame = decode_dc_frame(message);
  QV_FUZZ_CHECK(frame.has_value() == (size > 0));
  if (!frame) return 0;
  if (auto env = parse_upload_envelope(frame->body)) {
    const auto again = encode_dc_envelope_frame(static_cast<DcKind>(frame->kind), env->file, env->offset, env->token,
                                                env->payload);
    QV_FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
  }
  if (auto status = parse_dc_status(frame->body)) QV_FUZZ_CHECK(status->accepted == (frame->body[0] == 1));
  const std::string_view text(reinterpret_cast<const char*>(frame->body.data()), frame->body.size());
  if (auto resp = decode_prepare_resp(text)) {
    if (auto json = encode_prepare_resp_json(*resp)) {
      auto back = decode_prepare_resp(*json);
      QV_FUZZ_CHECK(back.has_value());
      QV_FUZZ_CHECK(back->ok == resp->ok && back->session_id == resp->session_id);
    }
  }
  return 0;
}
