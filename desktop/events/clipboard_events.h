// The clipboard's failure event: "onClipboardFailed" with the clip and its
// error code ("clip-paste-failed", "clip-blocked", ...), which the page shows.
#pragma once

#include <string_view>

#include "desktop/events/app_handle.h"

namespace qv::desktop {

void emit_clipboard_failed(AppHandle& app, std::string_view clip_id, std::string_view code);

}  // namespace qv::desktop
