/*
 * Turns a send's receiver and files into a transfer key and a byte total, and hands both to the
 * transport provider for the session. Without a provider or without files, nothing is bound.
 */
#include "core/services/nearby/webrtc/relay_hold_binding.h"

#include <algorithm>

#include "core/domain/crypto/sha256.h"
#include "core/transports/transport_provider.h"

namespace qv::nearby {

namespace {
constexpr std::string_view kRelayTransferLabel = "quorvane relay transfer key v1";
}  // namespace

std::optional<RelayTransferKey> relay_transfer_key(std::string_view device_id,
                                                   const std::vector<transfer::FileMeta>& files) {
  if (files.empty()) return std::nullopt;
  crypto::Sha256 h;
  const std::uint8_t zero = 0;
  h.update(crypto::as_bytes(kRelayTransferLabel));
  // The zero byte marks where one text ends, so moving characters between the label and the device
  // id cannot give the same hash input.
  h.update(crypto::ByteView(&zero, 1));
  h.update(crypto::as_bytes(device_id));
  h.update(crypto::ByteView(&zero, 1));
  h.update(files.back().file_id);
  const crypto::Sha256Digest digest = h.finish();
  RelayTransferKey out;
  std::copy_n(digest.begin(), out.key.size(), out.key.begin());
  // The total is not hashed: the key depends on the last file's id alone, so the order of `files`
  // matters for the key but not for the total.
  for (const auto& f : files) out.bytes += f.size;
  return out;
}

void bind_send_relay_hold(transports::TransportProvider* transports, ports::SessionId session,
                          std::string_view device_id, const std::vector<sessions::SendFile>& files) {
  if (!transports) return;
  std::vector<transfer::FileMeta> metas;
  metas.reserve(files.size());
  for (const auto& f : files) metas.push_back(f.meta);
  if (auto key = relay_transfer_key(device_id, metas)) transports->relay_hold_bind(session, key->key, key->bytes);
}

}  // namespace qv::nearby
