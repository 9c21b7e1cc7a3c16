#include "core/domain/crypto/nearby/quick_share_rendezvous_token.h"

#include <algorithm>
#include <optional>

#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"

namespace qv::nearby {

RendezvousToken quick_share_rendezvous_token(crypto::ByteView input) {
  // The input is the quick-share secret: the intermediate key stays in
  // SecretBytes and is wiped when it goes out of scope.
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(std::nullopt, input);
  const crypto::SecretBytes okm =
      crypto::hkdf_sha256_expand(prk.key(), crypto::as_bytes(crypto::labels::kQuickShareRendezvous),
                                 kRendezvousTokenSize);
  RendezvousToken token{};
  std::copy(okm.view().begin(), okm.view().end(), token.begin());
  return token;
}

}  // namespace qv::nearby
