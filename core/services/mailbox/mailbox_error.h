// The error of the mailbox operations, and how it leaves them as a QvError.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/domain/error.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::mailbox {

struct MailboxError {
  struct Server {
    wires::ServerApiError error;
  };
  struct Envelope {
    QvError error;
  };
  struct NoRecipientKey {
    std::string device_id;
  };
  struct NoUnwrapKey {};
  struct BlockCountCap {
    std::int64_t block_count = 0;
  };
  struct Other {
    std::string message;
  };
  std::variant<Server, Envelope, NoRecipientKey, NoUnwrapKey, BlockCountCap, Other> v;
};

// "mailbox server error: {}", "mailbox envelope/io error: {}", "no published
// recipient key for device {}", "no mailbox unwrap key offered for the item
// header", "mailbox item block_count {} exceeds the client cap", or the message.
std::string mailbox_error_text(const MailboxError& e);

// Server through server_error_to_core_error; Envelope unchanged;
// NoRecipientKey and Other InvalidArgument; NoUnwrapKey VerificationFailed;
// BlockCountCap InvalidArgument "mailbox item block_count {} exceeds client cap".
QvError mailbox_error_to_core_error(const MailboxError& e);

template <class T>
using MailboxResult = std::expected<T, MailboxError>;

inline std::unexpected<MailboxError> mailbox_server_fail(wires::ServerApiError e) {
  return std::unexpected(MailboxError{MailboxError::Server{std::move(e)}});
}
inline std::unexpected<MailboxError> mailbox_envelope_fail(QvError e) {
  return std::unexpected(MailboxError{MailboxError::Envelope{std::move(e)}});
}

}  // namespace qv::mailbox
