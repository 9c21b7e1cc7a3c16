// A remote file clip written into a folder the user named: the save of one
// history item (the save-folder commands), and "Paste from quorvane", which
// writes the clip the clipboard offers now into the folder a file manager
// passed (`--paste-into`). A paste request is accepted or refused at once;
// its worker fetches the clip and writes it on a thread of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "desktop/clipboard/clip_save_plan.h"
#include "desktop/clipboard/clip_source.h"
#include "desktop/clipboard/clipboard_apply.h"
#include "desktop/clipboard/clipboard_desk.h"

namespace qv::desktop::clipboard {

// Reads the clip's files through its stream, waiting for bytes that are on
// their way.
ClipReader clip_stream_reader(std::shared_ptr<ClipSource> source, std::string clip_id);

// Writes the clip `key` into `folder` (already checked): the clip's stream
// error, InvalidArgument "nothing in that clipboard item was safe to write",
// the fetch's error, or Io with the writer's message.
Status save_clip_to_folder(const std::shared_ptr<ClipSource>& source, const std::string& key,
                           const std::filesystem::path& folder);

// A paste request for `folder`. Refused with "quorvane could not tell which
// folder you picked." (no folder) or "Nothing has been copied to quorvane
// from another device yet." (nothing held), which the user is shown; else it
// opens the file provider's paste window again, and is dropped while an
// earlier request has not started its fetch, or its worker starts.
// The refusal text, if any.
std::optional<std::string> request_paste_into(const std::shared_ptr<ClipboardDesk>& desk,
                                              std::shared_ptr<ClipboardApplier> applier,
                                              const std::filesystem::path& folder);

// The worker's body: nothing, or the message it failed with (logged only; the
// page hears the clip's failure code).
WriteOutcome paste_worker(ClipboardDesk& desk, const ClipboardApplier& applier, const std::filesystem::path& folder);

}  // namespace qv::desktop::clipboard
