#include "core/session/recovery/recovery_phrase_ops.h"

#include "core/domain/crypto/random.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/recovery/recovery_phrase.h"
#include "core/session/core_session.h"
#include "core/session/recovery/recovery_escrow_sync.h"

namespace qv::recovery {

Result<crypto::SecretBytes> reveal_recovery_phrase(session::CoreSession& core) {
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(std::move(material.error()));
  auto held = identity::keystore_recovery_record(core.keystore());
  identity::RecoveryRecord state = held ? std::move(*held) : identity::RecoveryRecord{crypto::recovery_entropy(), 0, false};
  if (auto s = store_recovery_state(core, state.clone()); !s) return fail(std::move(s.error()));
  if (auto s = update_recovery_escrow(core, state.entropy.view(), material->account_secret.key()); !s)
    return fail(std::move(s.error()));
  return encode_recovery_phrase(state.entropy.view());
}

Status confirm_recovery_phrase(session::CoreSession& core) {
  auto state = identity::keystore_recovery_record(core.keystore());
  if (!state) return fail(ErrorKind::InvalidArgument, "no recovery phrase has been revealed on this device");
  state->confirmed = true;
  return store_recovery_state(core, std::move(*state));
}

RecoveryPhraseStatus recovery_phrase_status(session::CoreSession& core) {
  auto state = identity::keystore_recovery_record(core.keystore());
  return {state.has_value(), state && state->confirmed};
}

std::string recovery_phrase_status_json(const RecoveryPhraseStatus& s) {
  return std::string(R"({"exists":)") + (s.exists ? "true" : "false") + R"(,"confirmed":)" +
         (s.confirmed ? "true" : "false") + "}";
}

}  // namespace qv::recovery
