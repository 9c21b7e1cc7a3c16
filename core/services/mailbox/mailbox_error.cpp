/*
 * Turns a MailboxError into display text or into a QvError by visiting its variant with one
 * handler for each alternative. A new alternative does not compile until both functions handle it.
 */
#include "core/services/mailbox/mailbox_error.h"

#include <fmt/format.h>

namespace qv::mailbox {
namespace {

// Merges several lambdas into one callable: the using line brings every call operator into one
// overload set, from which std::visit picks by the alternative's type.
template <class... F>
struct MailboxVisit : F... {
  using F::operator()...;
};

}  // namespace

std::string mailbox_error_text(const MailboxError& e) {
  // All handlers must return the same type, which is why the fixed text is wrapped in std::string.
  return std::visit(
      MailboxVisit{
          [](const MailboxError::Server& s) { return "mailbox server error: " + wires::server_api_error_text(s.error); },
          [](const MailboxError::Envelope& s) { return "mailbox envelope/io error: " + format_qv_error(s.error); },
          [](const MailboxError::NoRecipientKey& s) { return "no published recipient key for device " + s.device_id; },
          [](const MailboxError::NoUnwrapKey&) { return std::string("no mailbox unwrap key offered for the item header"); },
          [](const MailboxError::BlockCountCap& s) {
            return fmt::format("mailbox item block_count {} exceeds the client cap", s.block_count);
          },
          [](const MailboxError::Other& s) { return s.message; },
      },
      e.v);
}

// Server and Envelope errors bring their own kind, while the others get one here. The cap message
// reads "exceeds client cap", without the "the" of mailbox_error_text, and the tests pin both
// wordings.
QvError mailbox_error_to_core_error(const MailboxError& e) {
  return std::visit(
      MailboxVisit{
          [](const MailboxError::Server& s) { return wires::server_error_to_core_error(s.error); },
          [](const MailboxError::Envelope& s) { return s.error; },
          [](const MailboxError::NoRecipientKey& s) {
            return QvError(ErrorKind::InvalidArgument, "no published recipient key for device " + s.device_id);
          },
          [](const MailboxError::NoUnwrapKey&) {
            return QvError(ErrorKind::VerificationFailed, "no mailbox unwrap key offered for the item header");
          },
          [](const MailboxError::BlockCountCap& s) {
            return QvError(ErrorKind::InvalidArgument,
                           fmt::format("mailbox item block_count {} exceeds client cap", s.block_count));
          },
          [](const MailboxError::Other& s) { return QvError(ErrorKind::InvalidArgument, s.message); },
      },
      e.v);
}

}  // namespace qv::mailbox
