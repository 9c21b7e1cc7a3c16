// An opened offer's body is whatever the sealing device wrote. The target
// reads the input as an OfferPlaintext; a body that reads is written again
// and must read back to the same offer.
#include <cstddef>
#include <cstdint>

#include "core/services/offers/offer_record.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto offer = qv::offers::read_offer_plaintext({data, size});
  if (!offer) return 0;
  auto encoded = qv::offers::encode_offer_plaintext(*offer);
  if (!encoded) return 0;  // a text that is no UTF-8 is refused by the writer
  auto again = qv::offers::read_offer_plaintext(*encoded);
  QV_FUZZ_CHECK(again && *again == *offer);
  return 0;
}
