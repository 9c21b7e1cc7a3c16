// A recovery escrow blob as the server hands it back: the first 16 input
// bytes are the entropy tried, the rest the blob.
#include <cstddef>
#include <cstdint>

#include "core/services/recovery/recovery_escrow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  const qv::crypto::ByteView entropy(data, 16);
  (void)qv::recovery::open_recovery_escrow(qv::crypto::ByteView(data + 16, size - 16), entropy);
  return 0;
}
