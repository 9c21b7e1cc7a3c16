/*
 * Builds the JSON payload of each clipboard event and hands it to the event bridge under the
 * event's name. The functions keep no state of their own: each fills a local string through a
 * JsonObjectWriter, closes what it opened and only then emits. The member names are what the page
 * reads, so a rename here has to be matched there.
 */
#include "desktop/events/clipboard_events.h"

#include <string>

#include "core/domain/json_object_writer.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {

void emit_clipboard_failed(AppHandle& app, std::string_view clip_id, std::string_view code) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("clipId", clip_id);
  (void)w.string_member("error", code);
  (void)w.close_object();
  emit_event_json(app, event::onClipboardFailed, out);
}

void emit_clipboard_text(AppHandle& app, std::string_view clip_id, std::string_view origin_device,
                         std::string_view text) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("clipId", clip_id);
  (void)w.string_member("originDevice", origin_device);
  (void)w.string_member("text", text);
  (void)w.close_object();
  emit_event_json(app, event::onClipboardText, out);
}

// A clip with one file gives, for instance,
// {"clipId":"c1","originDevice":"d1","files":[{"name":"a.txt","size":3}]}.
void emit_clipboard_files_pending(AppHandle& app, std::string_view clip_id, std::string_view origin_device,
                                  const std::vector<std::pair<std::string_view, std::uint64_t>>& files) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("clipId", clip_id);
  (void)w.string_member("originDevice", origin_device);
  (void)w.open_array_member("files");
  // Each element is its own object and must be closed before the next one is opened.
  for (const auto& [name, size] : files) {
    (void)w.open_object_element();
    (void)w.string_member("name", name);
    (void)w.u64_member("size", size);
    (void)w.close_object();
  }
  (void)w.close_array();
  (void)w.close_object();
  emit_event_json(app, event::onClipboardFilesPending, out);
}

void emit_clipboard_files_ready(AppHandle& app, std::string_view clip_id,
                                const std::vector<std::filesystem::path>& local_paths) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("clipId", clip_id);
  (void)w.open_array_member("localPaths");
  // These are plain strings rather than objects as in the pending event; a page matching the two
  // has only the clip id in common.
  for (const auto& p : local_paths) (void)w.string_element(p.string());
  (void)w.close_array();
  (void)w.close_object();
  emit_event_json(app, event::onClipboardFilesReady, out);
}

// Names no clip, so a listener learns only that something changed.
void emit_clipboard_history_changed(AppHandle& app) { emit_event(app, event::onClipboardHistoryChanged); }

}  // namespace qv::desktop
