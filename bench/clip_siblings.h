// Two core sessions of one account sharing their clipboards on loopback, as
// the clipboard benches drive them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "bench/lan_siblings.h"
#include "core/ports/clipboard_listener.h"
#include "core/services/discovery/unified_registry.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"

namespace qv::bench {

// The clip ids whose Text or FilesPending event the sibling heard.
class HeardTexts final : public ClipboardListener {
 public:
  // `next`, when given, hears every event after this.
  explicit HeardTexts(std::shared_ptr<ClipboardListener> next = nullptr) : next_(std::move(next)) {}
  void on_clipboard_event(const ClipboardEvent& e) override {
    if (next_) next_->on_clipboard_event(e);
    std::string id;
    if (const auto* t = std::get_if<clipboard_events::Text>(&e)) id = t->clip_id;
    if (const auto* f = std::get_if<clipboard_events::FilesPending>(&e)) id = f->clip_id;
    if (!id.empty()) ids_.add(std::move(id));
  }
  bool wait_for(const std::string& id) { return ids_.wait_for(id); }

 private:
  HeardIds ids_;
  std::shared_ptr<ClipboardListener> next_;
};

// `viewer` hears `seen`'s advert with its control line at loopback `port`.
inline bool sight_on_lan(session::CoreSession& viewer, session::CoreSession& seen, std::uint16_t port) {
  auto routing = nearby::session_nearby_routing(viewer);
  if (!routing) return false;
  discovery::NearbyDevice advert;
  advert.device_id = seen.identity().current_device_id()->text();
  advert.display_name = "sibling";
  advert.device_type = "desktop";
  advert.control_addr = "127.0.0.1:" + std::to_string(port);
  (*routing)->registry().upsert_lan_advert(advert);
  return true;
}

// Both share, beta tells `heard`, alpha sees beta on the LAN; copies follow
// each other faster than a person's, so alpha has no debounce. Why not, or
// null.
inline const char* share_clipboards(bench::Siblings& s, const std::shared_ptr<HeardTexts>& heard) {
  if (!s.ok) return s.error.c_str();
  if (!clipboard::set_clipboard_enabled(*s.alpha, true) || !clipboard::set_clipboard_enabled(*s.beta, true)) {
    return "sharing did not switch on";
  }
  clipboard::set_clipboard_listener(*s.beta, heard);
  s.alpha->clipboard().service().timings.debounce_ms = 0;
  if (!sight_on_lan(*s.alpha, *s.beta, s.rx->control_addr()->port)) return "no registry";
  return nullptr;
}

}  // namespace qv::bench
