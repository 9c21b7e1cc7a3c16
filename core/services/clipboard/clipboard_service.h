// Everything clipboard sharing keeps for one core session, each piece behind
// its own lock, named by the text its failure reports: the state ("clip state
// lock"), the clip streams ("clip stream lock"), the history ("clip history
// lock"), the newest clip ("clip latest lock"), the last clip copied here
// ("clip last local lock") and the shell's listener ("clip listener lock").
// The only nested pair is "clip state lock" then "clip stream lock"; the
// listener is called with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/lan_ports.h"
#include "core/domain/named_mutex.h"
#include "core/ports/clipboard_listener.h"
#include "core/services/clipboard/clip_error.h"
#include "core/services/clipboard/clip_history.h"
#include "core/services/clipboard/clip_record.h"
#include "core/services/clipboard/clip_serve.h"
#include "core/services/clipboard/clip_state.h"
#include "core/services/clipboard/clip_streams.h"
#include "core/services/clipboard/clip_wire_cache.h"
#include "core/services/clipboard/clipboard_timings.h"

namespace qv::clipboard {

class ClipboardService {
 public:
  // Set once at open, before anything reads it.
  ClipboardTimings timings;
  // The data-plane port a served clip is sent to on the fetching device (a
  // test's receivers listen elsewhere).
  std::uint16_t serve_data_port = lan::kDataPort;
  // The data folder's "clipboard" staging folder; empty until open sets it.
  std::filesystem::path staging_root;

  NamedMutex<ClipState> state{"clip state lock"};
  ClipStreamTable streams;
  NamedMutex<ClipHistory> history{"clip history lock"};
  NamedMutex<std::optional<ClipRecord>> latest{"clip latest lock"};
  NamedMutex<std::optional<ClipRecord>> last_local{"clip last local lock"};
  NamedMutex<std::shared_ptr<ClipboardListener>> listener{"clip listener lock"};
  std::atomic<std::uint64_t> accepted_remote_clips{0};
  // Device id -> the clip id last back-filled to it, for one reachability
  // window of the device.
  NamedMutex<std::map<std::string, std::string, std::less<>>> backfill{"clip backfill lock"};
  // When the last local text was published (wall-clock ms).
  NamedMutex<std::optional<std::int64_t>> text_debounce{"clip debounce lock"};
  // When the last local file clip was published (wall-clock ms).
  NamedMutex<std::optional<std::int64_t>> file_debounce{"clip debounce lock"};
  // The file clip this device serves, and how often it is being served.
  ServedClipStore served;
  ClipServeBook serves;
  // Clipboard connections this device dialled, reused by fetches.
  ClipWireCache wire_cache;

  bool enabled() const;
  // The switch in memory. Switching off forgets the clock, the echoes and
  // every remote clip, fails every clip stream with "clipboard-disabled",
  // empties the history (pinned rows too) and the newest clip.
  void apply_enabled(bool enabled);

  void set_listener(std::shared_ptr<ClipboardListener> l);
  // Tells the listener, if one is installed; no lock is held while it runs.
  void notify(const ClipboardEvent& event) const;

  // Adds the clip to the history, updates the newest clip, tells the listener.
  void record_clip(const ClipRecord& clip, bool origin_local);

  // The last clip copied here, while it still owns the clipboard.
  std::optional<ClipRecord> current_local_clip() const;

  std::vector<std::string> pending_clip_ids() const;

  // Whether a text copied here at `now_ms` is published: not when it follows
  // the previous local text within the debounce bound, nor when the same
  // text arrived from another device or was published from here within the
  // echo window. The debounce is judged first, so a copy that is not
  // published never moves the clipboard's clock.
  bool admit_local_text(std::string_view text, std::int64_t now_ms, std::string_view origin_device);
  // The same for a copy of files described by `files`.
  bool admit_local_files(const std::vector<transfer::FileMeta>& files, std::int64_t now_ms,
                         std::string_view origin_device);

  // A clip pushed by another device of the account, opened by its
  // connection: refused (logged only) when sharing is off, when it is
  // stamped more than the skew ahead of `now_ms`, when its text is too
  // long, or when the clipboard already holds a newer clip; else it becomes
  // the clipboard's contents: a file clip is held pending with its stream,
  // and the listener hears of it. `keep_clip_id` names one more staging
  // folder the clean-up keeps. The refusal, if any.
  std::optional<ClipError> accept_remote_clip(const ClipRecord& clip, std::int64_t now_ms,
                                              std::string_view keep_clip_id);

  // Ends the fetches that received nothing within their stall limit by `at_ms`:
  // their streams fail with "clip-timed-out" and the listener hears of it.
  void expire_pending_clips(std::int64_t at_ms);

  // A fetch started at `fetch_started_ms` could not reach the clip's source.
  void mark_clip_source_unreachable(std::string_view clip_id, std::int64_t fetch_started_ms);

  // Removes the staging folder's sub-folders not named in `keep`.
  void clean_staging_folder(const std::vector<std::string>& keep) const;
};

}  // namespace qv::clipboard
