/*
 * Writes and removes the file that marks an unfinished account. Both operations take the same
 * mutex, so within the process a removal cannot run in the middle of a write.
 */
#include "core/services/accounts/unfinished_mark.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/identity/identity_names.h"
#include "core/obs/log.h"
#include "core/services/accounts/link_state.h"
#include "core/session/store_file.h"

namespace qv::accounts {
namespace detail_unfinished_mark {

std::mutex& mark_lock() {
  // Built on first use, with thread-safe initialisation guaranteed by the language, so callers in
  // other static initialisers find it ready.
  static std::mutex m;
  return m;
}

}  // namespace detail_unfinished_mark

Status write_unfinished_account_mark(const std::filesystem::path& data_dir, std::string_view account_id,
                                     std::optional<std::string_view> address) {
  std::string text(account_id);
  if (address) text += "\n" + std::string(*address);
  std::lock_guard lock(detail_unfinished_mark::mark_lock());
  return session::write_store_file(data_dir, identity::names::kAccountUnfinishedFile, text,
                                   "write unfinished-account mark");
}

void clear_unfinished_account_mark(const std::filesystem::path& data_dir) {
  std::lock_guard lock(detail_unfinished_mark::mark_lock());
  const auto path = data_dir / identity::names::kAccountUnfinishedFile;
  // ENOENT means there was no mark, which is the wanted end state, so repeated clears stay silent.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log::warn(kAccountLinkLogTarget,
              fmt::format("unfinished-account mark not removed: {}", std::strerror(errno)));
}

}  // namespace qv::accounts
