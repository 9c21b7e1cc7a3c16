// The clipboard's events: a remote text put on the clipboard, a file clip
// offered and its files arrived, the history changed, and a clip's failure
// with its error code ("clip-paste-failed", "clip-blocked", ...), which the
// page shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/events/app_handle.h"

namespace qv::desktop {

void emit_clipboard_failed(AppHandle& app, std::string_view clip_id, std::string_view code);
void emit_clipboard_text(AppHandle& app, std::string_view clip_id, std::string_view origin_device,
                         std::string_view text);
// `files`: each file's name and size, in the clip's order.
void emit_clipboard_files_pending(AppHandle& app, std::string_view clip_id, std::string_view origin_device,
                                  const std::vector<std::pair<std::string_view, std::uint64_t>>& files);
void emit_clipboard_files_ready(AppHandle& app, std::string_view clip_id,
                                const std::vector<std::filesystem::path>& local_paths);
void emit_clipboard_history_changed(AppHandle& app);  // null payload

}  // namespace qv::desktop
