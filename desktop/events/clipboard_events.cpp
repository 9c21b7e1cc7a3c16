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

}  // namespace qv::desktop
