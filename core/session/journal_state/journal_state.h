// The "state" object of every error-journal entry: a compact picture of what
// runs at the moment of the error (lifecycle, radios, peer Wi-Fi, LAN,
// sessions, the journal's own ring). Never blocks on a busy source: a lock it
// cannot take right now reads "-"; a source that is gone leaves its key out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/sm/peer_wifi_link_table.h"

namespace qv::session {

class CoreSession;

// A source's reading: its value, Busy when its lock was taken ("-"), or Gone
// when the source does not exist (the key is left out).
struct Busy {};
struct Gone {};
template <class T>
using Reading = std::variant<T, Busy, Gone>;

// Each reader is asked once per entry; an empty reader leaves its key out.
struct JournalStateSources {
  std::function<Reading<bool>()> foreground;
  std::function<Reading<std::optional<bool>>()> ble_adv;   // inner none: unknown (null)
  std::function<Reading<std::optional<bool>>()> ble_scan;
  std::function<std::string()> pw_link;                   // peer_wifi_link_summary
  std::function<std::optional<std::string>()> pw_lanes;   // none: no lane state
  std::function<bool()> lan;
  std::function<Reading<std::vector<std::string>>()> sends;
  std::function<Reading<std::uint64_t>()> recv;
  std::function<Reading<std::uint64_t>()> neg;
  std::function<Reading<bool>()> quick;
  std::function<std::size_t()> ring;
};

// "up" when any row is up, else "forming" when any is asking consent or
// forming, else "down"; "-" without rows.
std::string peer_wifi_link_summary(const sm::PeerWifiLinkRows& rows);

// {"os":"linux","ver":"0.1.0", then every key whose reader is set}.
nlohmann::json journal_state_snapshot(const JournalStateSources& sources);

// The sources of `core`, each reading through a weak handle (a core that is
// gone leaves the session's keys out).
JournalStateSources session_journal_sources(std::weak_ptr<CoreSession> core);

// Installs the process-wide journal state provider over `core`, replacing an
// earlier one.
void install_journal_state(std::weak_ptr<CoreSession> core);

class SessionHooks;
// Joins the open: the last open step installs the provider over the new session.
void join_journal_state_hooks(SessionHooks& hooks);

}  // namespace qv::session
