/*
 * Runs the rules of clipboard sharing: which local copies are published, which remote clips are
 * taken, and when held clips, streams and staging folders are given up. A local copy passes the
 * debounce and then the echo check; a remote clip is judged against the clock, stored, recorded in
 * the history and then announced. The clock in the state decides who owns the clipboard, so both
 * paths meet there. State changes finish under their lock first, and the listener is told
 * afterwards.
 */
#include "core/services/clipboard/clipboard_service.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/obs/log.h"
#include "core/services/clipboard/clip_paths.h"
#include "core/services/clipboard/clipboard_stores.h"

namespace qv::clipboard {

namespace {

constexpr std::string_view kClipboardLog = "qv::svc::clipboard";

// Removes pending entries other than `keep` while more than kClipPendingKeep
// remain: idle ones first, oldest clip first, then (only above the hard cap)
// any.
void prune_pending_clips(std::map<std::string, PendingClip, std::less<>>& pending, std::string_view keep) {
  // Each round erases one entry or returns, so the loop ends even when nothing may be removed.
  // Between the two bounds busy clips are left alone, and the map may stay above kClipPendingKeep.
  while (pending.size() > kClipPendingKeep) {
    auto pick = [&](bool idle_only) {
      auto best = pending.end();
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->first == keep) continue;
        const bool busy = it->second.fetching || it->second.receiving;
        if (idle_only && busy) continue;
        // The strict comparison leaves equal timestamps to map order, so the smaller clip id goes
        // first.
        if (best == pending.end() || it->second.clip_ts_ms < best->second.clip_ts_ms) best = it;
      }
      return best;
    };
    auto victim = pick(true);
    if (victim == pending.end() && pending.size() > kClipPendingHardCap) victim = pick(false);
    if (victim == pending.end()) return;
    pending.erase(victim);
  }
}

bool stream_in_progress(const ClipStreamEntry& e) {
  // A part without a local path has not started, so an entry whose parts are all unstarted or
  // complete counts as idle.
  return std::ranges::any_of(e.parts, [](const ClipStreamPart& p) { return p.local_path && !p.complete; });
}

// The same rule for the stream table: failed or idle entries first, then the
// older generation, then the smaller id.
void prune_clip_streams(ClipStreamTable::Entries& entries, std::string_view keep) {
  while (entries.size() > kClipPendingKeep) {
    const bool any = entries.size() > kClipPendingHardCap;
    auto best = entries.end();
    // False sorts before true, so an idle entry of generation 9 goes before a running one of
    // generation 2; generation decides only between entries alike in that.
    auto rank = [](const ClipStreamEntry& e) { return std::pair{stream_in_progress(e), e.generation}; };
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == keep) continue;
      // Up to the hard cap a healthy running stream is passed over. A failure makes an entry
      // eligible here, but its rank still depends on its parts and generation.
      if (!any && !(it->second.failure || !stream_in_progress(it->second))) continue;
      if (best == entries.end() || rank(it->second) < rank(best->second)) best = it;
    }
    if (best == entries.end()) return;
    entries.erase(best);
  }
}

}  // namespace

ClipboardStores::ClipboardStores() : service_(std::make_shared<ClipboardService>()) {}
ClipboardStores::~ClipboardStores() = default;

// A stored "off" takes the full switch-off path, its HistoryChanged event included.
void load_clip_state(ClipboardStores& stores, const ClipboardPrefs& prefs) {
  stores.service().apply_enabled(prefs.enabled);
}

bool ClipboardService::enabled() const {
  return state.with([](const ClipState& s) { return s.enabled; });
}

void ClipboardService::apply_enabled(bool on) {
  // Switching on changes the flag alone. Switching off clears the clock too, so
  // `current_local_clip` returns nothing afterwards although `last_local` is kept.
  state.with([&](ClipState& s) {
    s.enabled = on;
    if (on) return;
    s.clock.reset();
    s.remote_echo.reset();
    s.local_echo.reset();
    s.pending.clear();
    s.staged.clear();
  });
  if (on) return;
  // Streams are failed rather than erased, so a reader that still knows the clip id can learn why
  // it ended. This runs after the state lock is released.
  streams.change([](ClipStreamTable::Entries& entries, std::uint64_t&) {
    for (auto& [id, e] : entries) e.failure = "clipboard-disabled";
  });
  history.with([](ClipHistory& h) { h.rows.clear(); });
  latest.with([](std::optional<ClipRecord>& l) { l.reset(); });
  notify(clipboard_events::HistoryChanged{});
}

void ClipboardService::set_listener(std::shared_ptr<ClipboardListener> l) {
  listener.with([&](std::shared_ptr<ClipboardListener>& slot) { slot = std::move(l); });
}

void ClipboardService::notify(const ClipboardEvent& event) const {
  // The copied pointer keeps the listener alive through the call even if `set_listener` replaces
  // it meanwhile, and lets the callback run unlocked.
  auto l = listener.with([](const std::shared_ptr<ClipboardListener>& slot) { return slot; });
  if (l) l->on_clipboard_event(event);
}

// The event comes last, so a listener that reads the history on hearing it finds the new row
// there.
void ClipboardService::record_clip(const ClipRecord& clip, bool origin_local) {
  auto row = clip_history_entry_of(clip, origin_local);
  history.with([&](ClipHistory& h) { record_clip_row(h, std::move(row)); });
  latest.with([&](std::optional<ClipRecord>& l) {
    if (replaces_latest_clip(l, clip)) l = clip;
  });
  notify(clipboard_events::HistoryChanged{});
}

std::optional<ClipRecord> ClipboardService::current_local_clip() const {
  auto copy = last_local.with([](const std::optional<ClipRecord>& l) { return l; });
  if (!copy) return std::nullopt;
  // The clock names the clip that owns the clipboard, so both its time and its device must match.
  // Once a remote clip is accepted the clock moves on and the local copy is no longer current. The
  // two locks are taken one after the other, not nested.
  const auto clock = state.with([](const ClipState& s) { return s.clock; });
  if (!clock || clock->ts_ms != copy->ts_ms || clock->origin_device != copy->origin_device) return std::nullopt;
  return copy;
}

std::vector<std::string> ClipboardService::pending_clip_ids() const {
  return state.with([](const ClipState& s) {
    std::vector<std::string> ids;
    for (const auto& [id, p] : s.pending) ids.push_back(id);
    return ids;
  });
}

namespace {

// Whether a local copy at `now_ms` follows the last one in `last` within
// `bound_ms`; when it does not, it becomes the last one.
bool debounced_copy(NamedMutex<std::optional<std::int64_t>>& last_slot, std::int64_t now_ms, std::uint64_t bound_ms) {
  return last_slot.with([&](std::optional<std::int64_t>& last) {
    // `last` stays put on a debounced copy, so a run of quick copies cannot hold off publishing
    // for good: with a bound of 150, copies at 0, 149 and 150 give publish, drop, publish. A wall
    // clock set back fails the middle test, which avoids a negative age and restarts the count.
    if (last && now_ms >= *last && static_cast<std::uint64_t>(now_ms - *last) < bound_ms) return true;
    last = now_ms;
    return false;
  });
}

}  // namespace

bool ClipboardService::admit_local_text(std::string_view text, std::int64_t now_ms, std::string_view origin_device) {
  if (debounced_copy(text_debounce, now_ms, timings.debounce_ms)) {
    log::debug(kClipboardLog, "text copy debounced — nothing published");
    return false;
  }
  const auto key = text_clip_content_key(text);
  // The verdict and the state it updates share one hold of the lock, so a remote clip cannot slip
  // in between them.
  return state.with([&](ClipState& s) { return run_echo_check(s, key, now_ms, origin_device, timings.echo_ms); }) ==
         EchoVerdict::Publish;
}

bool ClipboardService::admit_local_files(const std::vector<transfer::FileMeta>& files, std::int64_t now_ms,
                                         std::string_view origin_device) {
  if (debounced_copy(file_debounce, now_ms, timings.debounce_ms)) {
    log::info(kClipboardLog, "file copy debounced — nothing published", {{"debounce_ms", timings.debounce_ms}});
    return false;
  }
  // The key is taken from the file descriptions, and the file id plays no part in it, so copying
  // the same files again is recognised under new ids.
  const auto key = file_clip_content_key(files);
  return state.with([&](ClipState& s) { return run_echo_check(s, key, now_ms, origin_device, timings.echo_ms); }) ==
         EchoVerdict::Publish;
}

std::optional<ClipError> ClipboardService::accept_remote_clip(const ClipRecord& clip, std::int64_t now_ms,
                                                             std::string_view keep_clip_id) {
  // Must run before the state lock is taken below, since it takes that lock itself and calls the
  // listener. It also turns stalled fetches idle, which lets the pruning further down remove them.
  expire_pending_clips(now_ms);
  const auto skew = static_cast<std::int64_t>(timings.future_skew_ms);
  // The checks come before the first write, so a refused clip leaves the state as it was.
  auto refusal = state.with([&](ClipState& s) -> std::optional<ClipError> {
    if (!s.enabled) return ClipError::disabled();
    if (clip.ts_ms > now_ms + skew) return ClipError::future_ts(clip.ts_ms, now_ms, clip.ts_ms - now_ms);
    if (clip.text && clip.text->size() > kClipTextMaxBytes) {
      return ClipError::payload_too_large(clip.text->size(), kClipTextMaxBytes);
    }
    // Clips are ordered by time, then by device id, so devices that see the same two clips agree
    // on the winner whatever the arrival order. At equal times "b" replaces "a" but not the
    // reverse, and a repeat of the current clip is stale because equality counts.
    if (s.clock && (s.clock->ts_ms > clip.ts_ms ||
                    (s.clock->ts_ms == clip.ts_ms && s.clock->origin_device >= clip.origin_device))) {
      return ClipError::stale(clip.ts_ms, clip.origin_device, s.clock->ts_ms, s.clock->origin_device, now_ms,
                              now_ms - clip.ts_ms);
    }
    s.clock = ClipClock{clip.ts_ms, clip.origin_device};
    if (clip.kind == ClipKind::Files) {
      PendingClip p;
      p.origin_device = clip.origin_device;
      if (clip.files) p.files = *clip.files;
      // Paths are matched to files by index, so a list of another length is dropped and the clip
      // goes on without paths.
      if (clip.rel_paths && clip.rel_paths->size() == p.files.size()) p.rel_paths = clip.rel_paths;
      p.clip_ts_ms = clip.ts_ms;
      p.generation = s.local_generation;
      // Names, digest mark and parts are read from `p` here because it is moved into the map
      // below.
      const auto names = clip_staging_names(p.files, p.rel_paths);
      const bool undigested = has_undigested_file(p.files);
      std::vector<ClipStreamPart> parts;
      parts.reserve(p.files.size());
      for (std::size_t i = 0; i < p.files.size(); ++i) {
        parts.push_back(ClipStreamPart{names[i], p.files[i].file_id, std::nullopt, p.files[i].size, 0, false});
      }
      s.pending.insert_or_assign(clip.clip_id, std::move(p));
      // Files staged earlier under the same id belong to the entry just replaced.
      s.staged.erase(clip.clip_id);
      prune_pending_clips(s.pending, clip.clip_id);
      // Nested on purpose: pending clip and stream appear together, and both tables spare the new
      // id when pruned. Code that needs both locks must take them in this order.
      streams.change([&](ClipStreamTable::Entries& entries, std::uint64_t& generation) {
        ClipStreamEntry e;
        e.parts = std::move(parts);
        e.generation = ++generation;
        e.stall_mark = undigested;
        entries.insert_or_assign(clip.clip_id, std::move(e));
        prune_clip_streams(entries, clip.clip_id);
      });
    } else if (clip.text) {
      // Remembered so that the shell putting this text on the local clipboard is not taken for a
      // new copy and published back.
      s.remote_echo = ClipEcho{text_clip_content_key(*clip.text), now_ms};
      s.local_echo.reset();
    }
    return std::nullopt;
  });
  if (refusal) {
    log::info(kClipboardLog, "remote clip refused",
              {{"clip", clip.clip_id.substr(0, 32)}, {"origin", clip.origin_device.substr(0, 16)},
               {"ts_ms", std::to_string(clip.ts_ms)}, {"now", std::to_string(now_ms)}, {"error", refusal->message}});
    return refusal;
  }
  ++accepted_remote_clips;
  record_clip(clip, false);
  if (clip.kind == ClipKind::Text && clip.text) {
    notify(clipboard_events::Text{clip.clip_id, clip.origin_device, *clip.text});
  } else if (clip.kind == ClipKind::Files && clip.files) {
    notify(clipboard_events::FilesPending{clip.clip_id, clip.origin_device, *clip.files});
  }
  // Read after pruning, so folders of clips that just lost their pending entry are removed as
  // well.
  auto keep = pending_clip_ids();
  keep.emplace_back(keep_clip_id);
  clean_staging_folder(keep);
  return std::nullopt;
}

void ClipboardService::expire_pending_clips(std::int64_t at_ms) {
  // Ids are collected under the state lock and handled after it, because the listener must not be
  // called while it is held.
  const auto expired = state.with([&](ClipState& s) {
    std::vector<std::string> ids;
    for (auto& [id, p] : s.pending) {
      // Staged files or a running receive show that bytes arrived, so such a fetch does not expire
      // here.
      if (!p.fetching || !p.staged_files.empty() || p.receiving) continue;
      // A clock that went backwards gives age 0 instead of wrapping to a huge value.
      const std::uint64_t age =
          at_ms > p.fetch_started_ms ? static_cast<std::uint64_t>(at_ms - p.fetch_started_ms) : 0;
      if (age <= pending_stall_limit(p, timings.stall_ms, timings.stall_undigested_ms)) continue;
      // The entry stays pending, so the clip is still known after its fetch has ended.
      p.fetching = false;
      ids.push_back(id);
    }
    return ids;
  });
  for (const auto& id : expired) {
    log::info(kClipboardLog, "pending clip expired with no bytes", {{"clip", id}});
    streams.change([&](ClipStreamTable::Entries& entries, std::uint64_t&) {
      // The stream may have been pruned on its own, hence the lookup.
      if (auto it = entries.find(id); it != entries.end()) it->second.failure = "clip-timed-out";
    });
    notify(clipboard_events::Failed{id, "clip-timed-out"});
  }
}

void ClipboardService::mark_clip_source_unreachable(std::string_view clip_id, std::int64_t fetch_started_ms) {
  const bool marked = state.with([&](ClipState& s) {
    auto it = s.pending.find(clip_id);
    // A clip that is gone or no longer fetching is ignored, so a second report of one fetch
    // neither counts nor notifies again.
    if (it == s.pending.end() || !it->second.fetching) return false;
    it->second.fetching = false;
    // Holds the start of the failed fetch, not the moment the failure was noticed.
    it->second.last_failure = fetch_started_ms;
    // Stops at the maximum, as wrapping to 0 would make a failing source look untried.
    if (it->second.attempts < std::numeric_limits<std::uint32_t>::max()) ++it->second.attempts;
    return true;
  });
  if (marked) notify(clipboard_events::Failed{std::string(clip_id), "clip-source-unreachable"});
}

void ClipboardService::clean_staging_folder(const std::vector<std::string>& keep) const {
  // Cleaning is best effort: an unset or unreadable root ends it quietly, and a folder that cannot
  // be removed is skipped.
  if (staging_root.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(staging_root, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || kind_ec) continue;
    const auto name = entry.path().filename().string();
    // Folders are matched by exact name, so `keep` must hold the clip ids as the folders are
    // named.
    if (std::ranges::find(keep, name) != keep.end()) continue;
    std::error_code rm_ec;
    std::filesystem::remove_all(entry.path(), rm_ec);
  }
}

}  // namespace qv::clipboard
