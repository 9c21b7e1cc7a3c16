/*
 * Converts account link errors, compares account ids with the installed one, and reads the
 * unfinished-account marker. The two id functions take their answer from the identity slot at each
 * call, and the marker is read from disk each time, so nothing is cached here.
 */
#include "core/identity/views/account_views.h"

#include <fmt/format.h>

#include "core/domain/utf8.h"
#include "core/identity/files/read_whole_file.h"

namespace qv::identity {

namespace detail_account_views {

// Joins the lambdas into one overload set, from which std::visit picks by the type of the
// alternative held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace detail_account_views

QvError qv_error_from_account_error(const AccountLinkError& error) {
  return std::visit(detail_account_views::Overload{
                        [](const ServerApiFailure& e) { return e.error; },
                        [](const AccountIdMismatch& e) {
                          return QvError(ErrorKind::Internal,
                                         fmt::format("server returned account id {}, expected {}", e.returned, e.expected));
                        },
                        [](const ProfileSyncRejected&) {
                          return QvError(ErrorKind::Protocol,
                                         "profile-sync rejected: sender is not a same-account roster member");
                        },
                    },
                    error);
}

bool is_own_account(const IdentitySlot& slot, std::string_view text) {
  auto id = slot.current_account_id();
  // Without an installed identity this is false even for an empty text. Comparing against
  // current_owner_account instead would match there, as that gives "" in this state.
  return id && id->text() == text;
}

std::string current_owner_account(const IdentitySlot& slot) {
  auto id = slot.current_account_id();
  return id ? id->text() : std::string{};
}

UnfinishedMarker read_account_unfinished_marker(const std::filesystem::path& data_dir, std::string_view account_id) {
  const auto read = read_whole_file(data_dir / kAccountUnfinishedFile);
  if (!read) return {};
  const std::string text(read->begin(), read->end());

  using Kind = UnfinishedMarker::Kind;
  // A matching prefix is not enough. For the id "aa", the text "aab" passes here but has 'b' at
  // index 2 where a line feed is required, so it ends as None.
  if (!std::string_view(text).starts_with(account_id)) return {};
  if (text.size() == account_id.size()) return {Kind::WithoutAddress, {}};
  if (text[account_id.size()] != '\n') return {};
  // Everything after the first line feed is the address, with no trimming: for "aa\nme@x" and the
  // id "aa" it starts at index 3.
  std::string address = text.substr(account_id.size() + 1);
  if (address.empty() || !is_valid_utf8(address)) return {Kind::WithoutAddress, {}};
  return {Kind::WithAddress, std::move(address)};
}

}  // namespace qv::identity
