#include "core/services/accounts/synced_profile_store.h"

#include <filesystem>
#include <system_error>

#include "core/obs/log.h"
#include "core/session/core_session.h"
#include "core/session/store_file.h"

namespace qv::accounts {

namespace {

// The stored state, the default for a missing file, or none when the file is
// there but neither readable nor decodable and could not be moved aside.
std::optional<LinkState> read_link_state_file(session::CoreSession& core) {
  const auto path = core.data_dir() / std::string(kServerLinkFile);
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec) || ec;
  if (!present) return LinkState{};
  auto text = session::read_store_text(core.data_dir(), kServerLinkFile);
  if (!text) {
    log::warn(kAccountLogTarget, "synced profile fields not stored: server_link.json cannot be read");
    return std::nullopt;
  }
  auto state = parse_link_state(*text);
  if (state) return std::move(*state);
  session::move_store_aside(core.data_dir(), kServerLinkFile, core.clock().unix_ms() / 1000, kAccountLogTarget);
  if (std::filesystem::exists(path, ec) || ec) return std::nullopt;  // still there: never replace it
  return LinkState{};
}

}  // namespace

void store_synced_profile_fields(session::CoreSession& core, const std::vector<ProfileFieldUpdate>& updates) {
  if (updates.empty()) return;
  core.link_write_lock().with([&](std::monostate&) {
    auto state = read_link_state_file(core);
    if (!state) return;
    const std::uint64_t now = core.clock().unix_ms() / 1000;
    if (filter_profile_field_updates(state->profile, updates, now).empty()) return;
    apply_synced_profile_fields(*state);
    if (auto s = write_link_state(core, *state); !s) {
      log::warn(kAccountLogTarget, "synced profile fields not stored", {{"error", format_qv_error(s.error())}});
    }
  });
}

}  // namespace qv::accounts
