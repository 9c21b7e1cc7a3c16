// A receiver's answer to a prepare request. Beyond not crashing: every token
// it accepts is one this client may put into a request line.
#include <cstddef>
#include <cstdint>

#include "core/transports/lan/localsend/lan_data_path.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t statuses[] = {200, 400, 403, 409, 500};
  qv::lan::LanReply reply{statuses[data[0] % 5], qv::crypto::Bytes(data + 1, data + size)};
  auto r = qv::lan::map_prepare_reply(reply);
  if (r) {
    QV_FUZZ_CHECK(reply.status == 200);
    for (const auto& [id, token] : r->tokens) QV_FUZZ_CHECK(qv::lan::is_upload_token(token));
  }
  return 0;
}
