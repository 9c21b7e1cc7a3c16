// A clipboard message's opened plaintext: the padding is taken off, then the
// body is read as an update's body and as a pull's answer. Whatever reads is
// written back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/services/clipboard/clip_record.h"
#include "core/services/clipboard/clip_seal.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::clipboard;
  auto body = unpad_clip_body({data, size});
  if (!body) return 0;
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (auto decoded = decode_clip_body(text)) {
    std::string again;
    QV_FUZZ_CHECK(encode_clip_body(*decoded, again).has_value());
    auto back = decode_clip_body(again);
    QV_FUZZ_CHECK(back.has_value());
    // Texts with ill-formed UTF-8 are written with U+FFFD: compare the second round.
    std::string third;
    QV_FUZZ_CHECK(encode_clip_body(*back, third).has_value());
    QV_FUZZ_CHECK(third == again);
  }
  if (auto reply = decode_pull_reply(text)) {
    std::string again;
    QV_FUZZ_CHECK(encode_pull_reply(*reply, again).has_value());
    auto back = decode_pull_reply(again);
    QV_FUZZ_CHECK(back.has_value());
    std::string third;
    QV_FUZZ_CHECK(encode_pull_reply(*back, third).has_value());
    QV_FUZZ_CHECK(third == again);
  }
  return 0;
}
