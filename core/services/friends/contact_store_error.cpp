#include "core/services/friends/contact_store_error.h"

#include <fmt/format.h>

namespace qv::friends {
namespace contact_store_error_detail {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace contact_store_error_detail

std::string contact_store_error_text(const ContactStoreError& e) {
  using contact_store_error_detail::Overloaded;
  return std::visit(
      Overloaded{
          [](const wires::ServerApiError& s) { return wires::server_api_error_text(s); },
          [](const ContactPinMismatch& c) {
            return fmt::format("pin mismatch for account {}: refusing to re-pin friend identity", c.account_id);
          },
          [](const ContactNotFriend& c) { return fmt::format("account {} is not a friend", c.account_id); },
          [](const ContactServedKeyMismatch& c) {
            return fmt::format("account id {} does not match served pubkey (got {})", c.account_id, c.served);
          },
          [](const ContactFriendKeyDecode& c) { return fmt::format("friend key decode error: {}", c.reason); },
          [](const ContactStoreFull& c) { return fmt::format("contact store full (max {})", c.max_contacts); },
          [](const ContactInvalidLabel& c) { return fmt::format("invalid friend label: {}", c.reason); },
      },
      e);
}

QvError map_contact_store_error(ContactStoreError e) {
  using contact_store_error_detail::Overloaded;
  const std::string own = contact_store_error_text(e);
  return std::visit(
      Overloaded{
          [](const wires::ServerApiError& s) { return wires::server_error_to_core_error(s); },
          [&](const ContactPinMismatch&) { return QvError(ErrorKind::CertInvalid, own); },
          [&](const ContactServedKeyMismatch&) { return QvError(ErrorKind::CertInvalid, own); },
          [&](const ContactNotFriend&) { return QvError(ErrorKind::InvalidArgument, own); },
          [&](const ContactStoreFull&) { return QvError(ErrorKind::InvalidArgument, own); },
          [&](const ContactInvalidLabel&) { return QvError(ErrorKind::InvalidArgument, own); },
          // The front end matches on this shorter prefix, not the case's own text.
          [](const ContactFriendKeyDecode& c) {
            return QvError(ErrorKind::Protocol, fmt::format("friend key decode: {}", c.reason));
          },
      },
      e);
}

}  // namespace qv::friends
