/*
 * Both functions ask the identity slot afresh at each call and turn a missing account into a plain
 * false or "" instead of an error.
 */
#include "core/identity/views/own_account.h"

namespace qv::identity {

bool is_own_account(const IdentitySlot& slot, std::string_view text) {
  auto id = slot.current_account_id();
  return id && id->text() == text;
}

std::string current_owner_account(const IdentitySlot& slot) {
  auto id = slot.current_account_id();
  return id ? id->text() : std::string{};
}

}  // namespace qv::identity
