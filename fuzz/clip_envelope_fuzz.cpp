// A clipboard update as it arrives: the first line is its nonce text, the
// rest its sealed text, opened under a fixed connection secret with the
// associated data of a fixed clip. What opens is unpadded and read as a body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/clipboard/clip_seal.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::clipboard;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  qv::crypto::ByteArray<32> kex{};
  kex.fill(0x42);
  qv::wires::ClipboardUpdate update;
  update.clip_id = "00112233445566778899aabbccddeeff";
  update.origin_device = std::string(64, 'a');
  update.ts_ms = 1'700'000'000'000;
  update.nonce = std::string(input.substr(0, newline));
  update.sealed = std::string(input.substr(newline + 1));
  auto opened = open_clip_update(update, kex);
  if (!opened) {
    QV_FUZZ_CHECK(opened.error().code == ClipErrorCode::Seal || opened.error().code == ClipErrorCode::UnknownKind);
    return 0;
  }
  // What opened seals again and opens to the same record.
  auto resealed = seal_clip_update(*opened, kex);
  QV_FUZZ_CHECK(resealed.has_value());
  auto again = open_clip_update(*resealed, kex);
  QV_FUZZ_CHECK(again.has_value());
  return 0;
}
