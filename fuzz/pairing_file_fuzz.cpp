// The JSON inside pairings.bin, and the whole sealed file: a file that reads
// must write back to one that reads to the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/pairing/pairing_file.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::pairing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_pairing_json(text);
  if (read) {
    auto again = read_pairing_json(encode_pairing_json(*read));
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(again->records.size() == read->records.size());
    QV_FUZZ_CHECK(again->unpaired.size() == read->unpaired.size());
    for (std::size_t i = 0; i < read->records.size(); ++i) {
      QV_FUZZ_CHECK(again->records[i].pairing.pairing_key == read->records[i].pairing.pairing_key);
      QV_FUZZ_CHECK(again->records[i].pairing.transcript_hash == read->records[i].pairing.transcript_hash);
    }
  }
  Key32 secret{};
  const auto key = pairing_store_key(secret);
  (void)open_pairing_file(key.key(), qv::crypto::ByteView(data, size));
  return 0;
}
