// The recovery phrase on a device of the account: shown (its entropy drawn on
// first use, the server's escrow sealed again every time), confirmed as
// written down, and its status. Blocks on the disk and the network: call from
// an offload thread.
#pragma once

#include <string>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::recovery {

// The twelve words (their text's bytes). NoAccount without an account; the
// key store's errors; update_recovery_escrow's errors, and then no phrase
// (the record stays, so the next reveal shows the same words).
Result<crypto::SecretBytes> reveal_recovery_phrase(session::CoreSession& core);

// InvalidArgument "no recovery phrase has been revealed on this device"
// before any reveal. Uploads nothing.
Status confirm_recovery_phrase(session::CoreSession& core);

struct RecoveryPhraseStatus {
  bool exists = false;
  bool confirmed = false;
  friend bool operator==(const RecoveryPhraseStatus&, const RecoveryPhraseStatus&) = default;
};
// A locked key store, or one without an account, reads as no phrase.
RecoveryPhraseStatus recovery_phrase_status(session::CoreSession& core);
// {"exists":bool,"confirmed":bool}
std::string recovery_phrase_status_json(const RecoveryPhraseStatus& s);

}  // namespace qv::recovery
