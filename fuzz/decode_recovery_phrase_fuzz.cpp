// A typed recovery phrase: words, white space, case, the checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/services/recovery/recovery_phrase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entropy = qv::recovery::decode_recovery_phrase(text);
  if (!entropy) return 0;
  // What decodes writes back as words that decode to the same entropy.
  const auto words = qv::recovery::encode_recovery_phrase(entropy->view());
  auto again = qv::recovery::decode_recovery_phrase(
      std::string_view(reinterpret_cast<const char*>(words.view().data()), words.size()));
  if (!again || !(*again == *entropy)) std::abort();
  return 0;
}
