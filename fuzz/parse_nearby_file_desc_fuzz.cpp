// The file descriptions of a sibling's file-list hello, turned into the
// core's file descriptions. Beyond not crashing, a refusal is one of the two
// Protocol texts, and what parses writes back to the same hex texts (in lower
// case). Seeds in corpus/parse_nearby_file_desc_fuzz/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/hex.h"
#include "core/services/nearby/receive/same_account_recv_driver.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = qv::wires::decode_control_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  const auto* hello = std::get_if<qv::wires::SessionHello>(&*msg);
  if (!hello || !hello->files) return 0;
  for (const auto& d : *hello->files) {
    auto m = qv::nearby::parse_nearby_file_desc(d);
    if (!m) {
      QV_FUZZ_CHECK(m.error().kind == qv::ErrorKind::Protocol);
      QV_FUZZ_CHECK(m.error().text == "nearby file desc: bad 32-byte hex" ||
                    m.error().text == "nearby file desc: bad 16-byte hex");
      continue;
    }
    QV_FUZZ_CHECK(qv::crypto::hex_lower(m->file_id) == lower(d.file_id));
    QV_FUZZ_CHECK(qv::crypto::hex_lower(m->sha256) == lower(d.sha256));
    QV_FUZZ_CHECK(qv::crypto::hex_lower(m->merkle_root) == lower(d.merkle_root));
    QV_FUZZ_CHECK(m->block_hashes.size() == d.block_hashes.size());
    for (std::size_t i = 0; i < d.block_hashes.size(); ++i) {
      QV_FUZZ_CHECK(qv::crypto::hex_lower(m->block_hashes[i]) == lower(d.block_hashes[i]));
    }
    QV_FUZZ_CHECK(m->file_name == d.file_name && m->size == d.size && m->block_size == d.block_size);
  }
  return 0;
}
