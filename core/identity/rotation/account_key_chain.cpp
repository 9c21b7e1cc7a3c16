#include "core/identity/rotation/account_key_chain.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <vector>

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

// One link read against the key before it: the decoded record and whether
// that key signed it.
struct SignedLink {
  AccountRotateRecord record;
  bool signed_by_predecessor = false;
};

Result<SignedLink> read_link(const AccountRotateWire& wire, std::size_t i, const crypto::Ed25519PublicKey& predecessor) {
  // The envelopes are for the devices that install the key, not the chain.
  auto record = decode_account_rotate(wire, RotateEnvelopes::kCheckOnly);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->v != rf::kRecordVersion) return chain_protocol(fmt::format("link {} v != 1", i));

  std::vector<crypto::X25519PublicKey> recipients;
  recipients.reserve(record->sealed.size());
  for (const auto& entry : record->sealed) recipients.push_back(entry.second);
  auto message = rotation_signing_message(predecessor, record->new_account_pub, record->removed_device_id,
                                          record->new_roster_version, recipients);
  if (!message) return chain_protocol(fmt::format("link {}: {}", i, format_qv_error(message.error())));
  const bool signed_by_predecessor = crypto::ed25519_verify_strict(predecessor, *message, record->sig);
  return SignedLink{std::move(*record), signed_by_predecessor};
}

}  // namespace

Result<AccountKeyChain> verify_account_key_chain(std::string_view account_id, const crypto::Ed25519PublicKey& genesis,
                                                 std::span<const AccountRotateWire> records) {
  if (key_id_hex(genesis) != account_id) return chain_fault("genesis key does not hash to the account id");
  const bool within_bound = records.size() <= rf::kMaxChainLinks;
  // A key the next link verifies under is a usable point: the strict check
  // refuses a key that is not a canonical curve point or is of small order.
  // So the point itself is decoded only for the head key, or where the next
  // link does not verify, and that costs as much as a signature check. The
  // next link read early is kept in `ahead` and not read again; its faults are
  // still reported in their own turn, after this link's.
  std::optional<Result<SignedLink>> ahead;
  const auto usable = [&](const crypto::Ed25519PublicKey& key, std::size_t next) {
    if (within_bound && next < records.size()) {
      ahead = read_link(records[next], next, key);
      if (*ahead && (*ahead)->signed_by_predecessor) return true;
    }
    return crypto::ed25519_point_facts(key).usable();
  };
  if (!usable(genesis, 0)) return chain_fault("genesis key is small-order or not a curve point");
  if (!within_bound)
    return chain_protocol(
        fmt::format("{} links, more than the {} the server stores", records.size(), rf::kMaxChainLinks));

  AccountKeyChain chain{std::string(account_id), {genesis}};
  chain.keys.reserve(records.size() + 1);
  std::uint64_t last_rev = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    Result<SignedLink> link = ahead ? std::move(*ahead) : read_link(records[i], i, chain.keys.back());
    ahead.reset();
    if (!link) return std::unexpected(std::move(link.error()));
    if (!link->signed_by_predecessor) return chain_fault(fmt::format("link {} is not signed by its predecessor key", i));
    const AccountRotateRecord& record = link->record;
    if (record.new_roster_version.rev <= last_rev)
      return chain_fault(fmt::format("link {} rev is not strictly increasing", i));
    if (!usable(record.new_account_pub, i + 1))
      return chain_fault(fmt::format("link {} installs a small-order or invalid key", i));
    if (std::ranges::find(chain.keys, record.new_account_pub) != chain.keys.end())
      return chain_fault(fmt::format("link {} reinstalls a key already on the chain", i));

    chain.keys.push_back(record.new_account_pub);
    last_rev = record.new_roster_version.rev;
  }
  return chain;
}

}  // namespace qv::identity
