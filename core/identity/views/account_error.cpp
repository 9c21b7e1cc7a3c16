/*
 * Maps each alternative of AccountLinkError to a QvError by visiting the variant with one lambda
 * per alternative.
 */
#include "core/identity/views/account_error.h"

#include <fmt/format.h>

namespace qv::identity {
namespace {

// Inherits the call operators of all the lambdas, so std::visit chooses by argument type. There is
// no catch-all, so a new alternative in the variant does not compile until it gets its own lambda.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

QvError qv_error_from_account_error(const AccountLinkError& error) {
  return std::visit(Overload{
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

}  // namespace qv::identity
