#include "core/identity/rotation/account_key_chain.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/ed25519_point.h"
#include "core/domain/served_payloads.h"
#include "core/identity/key_id.h"
#include "core/identity/rotation/account_rotate_record.h"
#include "core/identity/rotation/rotation_format.h"
#include "core/identity/rotation/rotation_signing.h"

namespace qv::identity {
namespace {

namespace rf = rotation_format;

std::unexpected<QvError> chain_fault(std::string_view detail) {
  return std::unexpected(account_key_chain_error(detail));
}

std::unexpected<QvError> chain_protocol(std::string_view detail) {
  return fail(ErrorKind::Protocol, fmt::format("account key chain: {}", detail));
}

}  // namespace

Result<AccountKeyChain> verify_account_key_chain(std::string_view account_id, const crypto::Ed25519PublicKey& genesis,
                                                 std::span<const AccountRotateWire> records) {
  if (key_id_hex(genesis) != account_id) return chain_fault("genesis key does not hash to the account id");
  // Each key is point-checked once: as the genesis or a link's new key, and
  // again from the memo as the next link's signer.
  crypto::Ed25519PointMemo points;
  if (!points.usable(genesis)) return chain_fault("genesis key is small-order or not a curve point");
  if (records.size() > rf::kMaxChainLinks)
    return chain_protocol(
        fmt::format("{} links, more than the {} the server stores", records.size(), rf::kMaxChainLinks));

  AccountKeyChain chain{std::string(account_id), {genesis}};
  chain.keys.reserve(records.size() + 1);
  std::uint64_t last_rev = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto record = decode_account_rotate(records[i]);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->v != rf::kRecordVersion) return chain_protocol(fmt::format("link {} v != 1", i));

    std::vector<crypto::X25519PublicKey> recipients;
    recipients.reserve(record->sealed.size());
    for (const auto& entry : record->sealed) recipients.push_back(entry.second);
    const crypto::Ed25519PublicKey& predecessor = chain.keys.back();
    auto message = rotation_signing_message(predecessor, record->new_account_pub, record->removed_device_id,
                                            record->new_roster_version, recipients);
    if (!message) return chain_protocol(fmt::format("link {}: {}", i, format_qv_error(message.error())));

    if (!points.decodes(predecessor) ||
        !crypto::ed25519_verify_strict(predecessor, *message, record->sig))
      return chain_fault(fmt::format("link {} is not signed by its predecessor key", i));
    if (record->new_roster_version.rev <= last_rev)
      return chain_fault(fmt::format("link {} rev is not strictly increasing", i));
    if (!points.usable(record->new_account_pub))
      return chain_fault(fmt::format("link {} installs a small-order or invalid key", i));
    if (std::ranges::find(chain.keys, record->new_account_pub) != chain.keys.end())
      return chain_fault(fmt::format("link {} reinstalls a key already on the chain", i));

    chain.keys.push_back(record->new_account_pub);
    last_rev = record->new_roster_version.rev;
  }
  return chain;
}

}  // namespace qv::identity
