// A paired peer's "seal-salt" advert line (salt, mac, fresh), handled after a
// first advert has recorded its half.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/hex.h"
#include "core/services/control/control_keys.h"
#include "core/services/control/control_service.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"
#include "testing/manual_clock.h"

namespace {

// Supplies one fixed pairing record whatever peer is asked about, so that a new ControlService can
// take a first half and then the fuzzed advert. The recorded salts are compared around that second
// call, and a difference must be backed by a MAC that verifies under the record's keys.
struct OnePairedPeer final : qv::control::TrustRecordSources {
  std::optional<qv::control::TrustRecord> pairing_record(std::string_view) override {
    qv::crypto::ByteArray<32> key{};
    key.fill(7);
    qv::crypto::Ed25519PublicKey pub{};
    pub.fill(9);
    return qv::control::TrustRecord{qv::control::TrustRecordKind::Pairing, qv::crypto::SecretBytes::copy_of(key), pub};
  }
  std::optional<qv::control::TrustRecord> quick_share_record(std::string_view, bool) override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto msg = qv::wires::decode_control_line(line);
  if (!msg) return 0;
  const auto* adv = std::get_if<qv::wires::SealSalt>(&*msg);
  if (!adv) return 0;
  static qv::testing::ManualClock clock;
  qv::control::SealSaltHalf own{};
  own.fill(0x10);
  qv::control::ControlService svc(std::make_shared<OnePairedPeer>(), own, clock);
  const std::string peer(64, 'p');
  svc.handle_seal_salt_advert(peer, qv::crypto::Bytes(16, 0x20), std::nullopt);
  // Taken after the first advert, so that recording its half does not count as a change.
  const auto before = svc.recorded_salts(peer);
  auto half = qv::crypto::hex_decode(adv->payload.salt);
  std::optional<qv::control::AdvertMac> mac;
  // Unless mac and fresh are both present and mac decodes as hex, the advert is handled as one
  // without a MAC.
  if (adv->payload.mac && adv->payload.fresh) {
    if (auto m = qv::crypto::hex_decode(*adv->payload.mac)) mac = qv::control::AdvertMac{std::move(*m), *adv->payload.fresh};
  }
  // A salt that does not decode goes in as an empty view; the check on half below then allows no
  // change.
  svc.handle_seal_salt_advert(peer, half ? qv::crypto::ByteView(*half) : qv::crypto::ByteView{}, mac);
  // The recorded half changes only under a MAC the pairing key made.
  if (svc.recorded_salts(peer) != before) {
    // These fills must match pairing_record, 7 and 9, or a genuine MAC would fail the check.
    qv::crypto::ByteArray<32> key{};
    key.fill(7);
    qv::crypto::Ed25519PublicKey pub{};
    pub.fill(9);
    QV_FUZZ_CHECK(half && mac && qv::control::verify_mac32(key, pub, *half, mac->fresh, mac->mac));
    QV_FUZZ_CHECK(svc.advert_fresh(peer) == mac->fresh);
  }
  return 0;
}
