/*
 * Turns each kind of group failure into a QvError by visiting the variant; the id or limit it
 * carries goes into the message.
 */
#include "core/services/groups/group_error.h"

#include <fmt/format.h>

namespace qv::groups {
namespace group_error_detail {

// Joins the lambdas into one callable. Without the using declaration their call operators would be
// ambiguous to std::visit.
template <class... F>
struct Cases : F... {
  using F::operator()...;
};
template <class... F>
Cases(F...) -> Cases<F...>;

}  // namespace group_error_detail

QvError map_group_error(const GroupError& e) {
  using group_error_detail::Cases;
  // The visit must cover each alternative: one added to GroupError without a lambda here does not
  // compile.
  return std::visit(
      Cases{
          [](const wires::ServerApiError& s) { return wires::server_error_to_core_error(s); },
          [](const GroupNotFound& g) {
            return QvError(ErrorKind::InvalidArgument, fmt::format("group {} not found", g.group_id));
          },
          [](const GroupMemberNotFriend& m) {
            return QvError(ErrorKind::InvalidArgument, fmt::format("account {} is not a friend", m.account_id));
          },
          [](const TooManyGroupMembers& t) {
            return QvError(ErrorKind::InvalidArgument, fmt::format("too many group members (max {})", t.limit));
          },
      },
      e);
}

}  // namespace qv::groups
