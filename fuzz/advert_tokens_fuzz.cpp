// The "friendTokens" of a LAN advert any host may send, with its device id:
// resolved against one friend and one pairing of a fixed device. Beyond not
// crashing: a visible advert never resolves to a paired device, a dark one
// never to Plain, and a resolution that names a device files it under it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/ed25519.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_advert_tags.h"
#include "fuzz/fuzz_check.h"

namespace {

qv::crypto::Ed25519KeyPair fixed_pair(std::uint8_t b) {
  qv::crypto::ByteArray<32> seed{};
  seed.fill(b);
  return qv::crypto::ed25519_keypair_from_secret(seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::friends;
  static const auto account = fixed_pair(1), device = fixed_pair(2), friend_account = fixed_pair(3);
  static const auto paired = fixed_pair(4);
  const AdvertKeys keys{qv::crypto::SecretBytes::copy_of(account.seed.view()), account.public_key, device.public_key,
                        std::string(64, 'd')};
  qv::VersionedJsonFields contacts;
  SyncedContact c;
  c.pubkey = friend_account.public_key;
  contacts[contact_key("f")] = qv::VersionedJsonField{contact_to_sync_value(c), 1, 0, "w"};
  const PairedPeer pairings[] = {{paired.public_key, {}}};

  // First line: the device id; the others: the tokens.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  AdvertSighting s{"alias", lines.front(), {lines.begin() + 1, lines.end()}};
  const auto devices_of = [](std::string_view) { return std::vector<std::string>{std::string(64, 'e')}; };
  const auto r = resolve_advert_tokens(keys, contacts, devices_of, pairings, OwnAccountView{"me", {}}, s, 1'000);
  using Kind = AdvertResolution::Kind;
  const bool dark = s.device_id == kDarkAdvertDeviceId;
  QV_FUZZ_CHECK(dark ? r.kind != Kind::Plain : (r.kind == Kind::Plain || r.kind == Kind::Account));
  QV_FUZZ_CHECK(r.alias.has_value() == (dark && r.kind != Kind::Unresolved));
  if (r.alias) QV_FUZZ_CHECK(r.key == r.alias->second);
  return 0;
}
