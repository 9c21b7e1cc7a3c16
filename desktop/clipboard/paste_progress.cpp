#include "desktop/clipboard/paste_progress.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qv::desktop::clipboard {

using Phase = fpipc::FpFetchProgress::Phase;

std::string PasteProgressPublisher::payload_of(const fpipc::FpFetchProgress& r) {
  static constexpr const char* kPhase[] = {"started", "progress", "done", "failed"};
  const bool failed = r.phase == Phase::Failed;
  nlohmann::json j = {
      {"phase", kPhase[static_cast<int>(r.phase)]},
      {"itemId", r.item_id},
      {"name", r.item_name},
      {"size", failed ? 0 : r.total},
      {"bytes", failed || r.phase == Phase::Started ? 0 : r.bytes},
      {"error", failed ? nlohmann::json(r.message) : nlohmann::json(nullptr)},
  };
  return j.dump();
}

std::optional<PasteTrayUpdate> PasteProgressPublisher::update_table(const fpipc::FpFetchProgress& r) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == r.item_id; });
  bool removed = false;
  if (r.phase == Phase::Done || r.phase == Phase::Failed) {
    if (it != entries_.end()) {
      entries_.erase(it);
      removed = true;
    }
  } else {
    const std::uint64_t bytes = r.phase == Phase::Started ? 0 : (r.total != 0 ? std::min(r.bytes, r.total) : r.bytes);
    if (it == entries_.end()) {
      entries_.push_back({r.item_id, {r.item_name, r.total, bytes}});
    } else {
      it->shown = {r.item_name, r.total, bytes};
    }
  }
  const std::uint64_t now = clock_.mono_ms();
  if (entries_.empty()) {
    if (!showing_) return std::nullopt;
    showing_ = false;
    last_percent_ = 0;
    last_shown_ms_ = 0;
    return PasteTrayUpdate{true, 0, {}};
  }
  std::uint64_t sum_bytes = 0, sum_total = 0;
  PasteTrayUpdate show;
  for (const auto& e : entries_) {
    sum_bytes += e.shown.bytes;
    sum_total += e.shown.total;
    show.entries.push_back(e.shown);
  }
  show.percent = sum_total == 0 ? 0 : static_cast<unsigned>(std::min(sum_bytes, sum_total) * 100 / sum_total);
  const bool due = removed || !showing_ || show.percent != last_percent_ || now - last_shown_ms_ >= tray_ms_;
  if (!due) return std::nullopt;
  showing_ = true;
  last_percent_ = show.percent;
  last_shown_ms_ = now;
  return show;
}

void PasteProgressPublisher::publish_paste_progress(const fpipc::FpFetchProgress& r) {
  if (sinks_.emit_progress) sinks_.emit_progress(payload_of(r));
  if (auto update = update_table(r); update && sinks_.tray) sinks_.tray(*update);
  // A finished copy is evicted by the file provider program itself, 20 s after
  // its last release; nothing to start here.
  if (r.phase == Phase::Failed && sinks_.mounted_clip_of && sinks_.clip_paste_failed) {
    if (auto clip = sinks_.mounted_clip_of(r.item_id)) sinks_.clip_paste_failed(*clip);
  }
}

}  // namespace qv::desktop::clipboard
