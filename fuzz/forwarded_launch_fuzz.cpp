// The single-instance socket's message from a second launch. What decodes
// re-encodes to a message that decodes to the same launch (the decoder takes
// only well-formed UTF-8, so the encoder's replacement never applies).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/app/instance_message.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto launch = qv::desktop::decode_forwarded_launch(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!launch) return 0;
  auto again = qv::desktop::decode_forwarded_launch(qv::desktop::encode_forwarded_launch(*launch));
  const bool fits = qv::desktop::encode_forwarded_launch(*launch).size() <= qv::desktop::kMaxInstanceMessage;
  if (fits) {
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(again->args == launch->args && again->cwd == launch->cwd);
  }
  return 0;
}
