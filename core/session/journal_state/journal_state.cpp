#include "core/session/journal_state/journal_state.h"

#include "core/domain/versions.h"
#include "core/domain/sm/app_lifecycle_table.h"
#include "core/obs/journal/error_journal.h"
#include "core/obs/journal/journal_ring.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/core_session.h"
#include "core/session/session_hooks.h"

namespace qv::session {
namespace journal_state_detail {

constexpr std::string_view kBusy = "-";

template <class T, class F>
void put(nlohmann::json& out, const char* key, const std::function<Reading<T>()>& reader, F to_json) {
  if (!reader) return;
  const Reading<T> r = reader();
  if (std::holds_alternative<Gone>(r)) return;
  if (std::holds_alternative<Busy>(r)) {
    out[key] = kBusy;
  } else {
    out[key] = to_json(std::get<T>(r));
  }
}

}  // namespace journal_state_detail

std::string peer_wifi_link_summary(const sm::PeerWifiLinkRows& rows) {
  if (rows.empty()) return "-";
  bool forming = false;
  for (const auto& [key, row] : rows.rows()) {
    if (row.state == sm::PeerWifiLinkState::Up) return "up";
    if (row.state == sm::PeerWifiLinkState::Consent || row.state == sm::PeerWifiLinkState::Forming) forming = true;
  }
  return forming ? "forming" : "down";
}

nlohmann::json journal_state_snapshot(const JournalStateSources& s) {
  using journal_state_detail::put;
  nlohmann::json out = nlohmann::json::object();
  out["os"] = "linux";
  out["ver"] = std::string(kCoreVersion);
  auto same = [](const auto& v) { return nlohmann::json(v); };
  auto maybe_bool = [](const std::optional<bool>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  put(out, "fg", s.foreground, same);
  put(out, "ble_adv", s.ble_adv, maybe_bool);
  put(out, "ble_scan", s.ble_scan, maybe_bool);
  if (s.pw_link) out["pw_link"] = s.pw_link();
  if (s.pw_lanes) {
    if (auto lanes = s.pw_lanes()) out["pw_lanes"] = *lanes;
  }
  if (s.lan) out["lan"] = s.lan();
  put(out, "sends", s.sends, same);
  put(out, "recv", s.recv, same);
  put(out, "neg", s.neg, same);
  put(out, "quick", s.quick, same);
  if (s.ring) out["ring"] = s.ring();
  return out;
}

JournalStateSources session_journal_sources(std::weak_ptr<CoreSession> core) {
  JournalStateSources s;
  s.foreground = [] {
    // The table's own lock is short; the reading is the row, or background without one.
    return Reading<bool>(sm::app_lifecycle_table().state() == sm::AppLifecycleState::Foreground);
  };
  s.pw_link = [] { return sm::peer_wifi_link_table().read([](const sm::PeerWifiLinkRows& r) { return peer_wifi_link_summary(r); }); };
  // The journal's ring count is published outside its lock: the writer calls
  // this provider while it may hold that lock itself.
  s.ring = [] { return obs::journal_ring().published_size(); };
  const std::weak_ptr<CoreSession> weak = std::move(core);
  // The session's services: Busy or Gone, or the handle.
  auto services = [weak]() -> std::variant<std::shared_ptr<sessions::SessionServices>, Busy, Gone> {
    auto c = weak.lock();
    if (!c) return Gone{};
    auto got = c->session_services_slot().try_with([](const auto& slot) { return slot; });
    if (!got) return Busy{};
    if (!*got) return Gone{};
    return *got;
  };
  s.recv = [services]() -> Reading<std::uint64_t> {
    auto r = services();
    if (std::holds_alternative<Busy>(r)) return Busy{};
    if (std::holds_alternative<Gone>(r)) return Gone{};
    const auto& svc = std::get<0>(r);
    auto live = svc->receivers().try_with([](const auto& list) {
      std::uint64_t n = 0;
      for (const auto& w : list) n += !w.expired();
      return n;
    });
    if (!live) return Busy{};
    return *live;
  };
  s.neg = [services]() -> Reading<std::uint64_t> {
    auto r = services();
    if (std::holds_alternative<Busy>(r)) return Busy{};
    if (std::holds_alternative<Gone>(r)) return Gone{};
    auto n = std::get<0>(r)->guidance().try_tracked_count();
    if (!n) return Busy{};
    return static_cast<std::uint64_t>(*n);
  };
  return s;
}

void install_journal_state(std::weak_ptr<CoreSession> core) {
  obs::set_journal_state_provider(
      [sources = session_journal_sources(std::move(core))](std::uint64_t) -> std::optional<nlohmann::json> {
        return journal_state_snapshot(sources);
      });
}

void join_journal_state_hooks(SessionHooks& hooks) {
  hooks.join({HookPoint::Open, 24, "journal state", [](CoreSession& core) -> Status {
                install_journal_state(core.weak_from_this());
                return {};
              }});
}

}  // namespace qv::session
