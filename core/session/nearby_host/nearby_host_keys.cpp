/*
 * Derives a repeatable id for a relayed transfer from its text and last file, and adds up the file
 * sizes.
 */
#include "core/session/nearby_host/nearby_host_keys.h"

#include <algorithm>

#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"

namespace qv::nearby {

std::optional<std::pair<crypto::ByteArray<16>, std::uint64_t>> relay_transfer_id(
    std::string_view text, const std::vector<transfer::FileMeta>& files) {
  if (files.empty()) return std::nullopt;
  std::uint64_t total = 0;
  // Compares with the room left before adding, because an unsigned sum would wrap: at UINT64_MAX -
  // 5, a size of 10 gives UINT64_MAX, not 4.
  for (const auto& f : files) total = f.size > UINT64_MAX - total ? UINT64_MAX : total + f.size;
  crypto::Bytes msg(crypto::labels::kRelayTransferId.begin(), crypto::labels::kRelayTransferId.end());
  msg.push_back(0);
  msg.insert(msg.end(), text.begin(), text.end());
  msg.push_back(0);
  const auto& last = files.back().file_id;
  msg.insert(msg.end(), last.begin(), last.end());
  const auto digest = crypto::sha256_digest(msg);
  crypto::ByteArray<16> id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return std::pair{id, total};
}

}  // namespace qv::nearby
