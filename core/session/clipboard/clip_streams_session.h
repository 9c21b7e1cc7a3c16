// What the desktop's paste worker, file promises and file provider call to
// get a remote file clip's bytes: fetch_pending_clip makes sure the files are
// on their way (or already staged), then open_clip_stream lists them and
// read_clip_stream hands out their bytes while they arrive.
//
// All three block (the fetch on the LAN, the read on the staging): call from
// a plain thread, never from a runtime worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/clipboard/clip_streams.h"

namespace qv::session {
class CoreSession;
}

namespace qv::clipboard {

// Makes sure the clip's files are on their way or already here; success
// means the clip's stream may be read, not that its bytes have arrived.
// InvalidArgument "no pending clipboard clip {}" for a clip this device does
// not hold (or no longer fetches); Protocol "peer has no LAN path; clipboard
// never transits the server" when its source cannot be reached.
Status fetch_pending_clip(session::CoreSession& core, std::string_view clip_id);

// The clip's files (staging name and size, in the clip's order). Never waits.
// InvalidArgument "no streamable clipboard clip {}" when it does not stream.
Result<std::vector<ClipStreamFile>> open_clip_stream(session::CoreSession& core, std::string_view clip_id);

// Up to out.size() bytes of one file of the clip from `offset`, written at
// the start of `out`; 0 at the file's end. Waits for bytes that have not
// arrived, up to the stall bound. Errors: InvalidArgument (no such clip or
// file), Io "clipboard clip is gone: {code}", Io "clipboard clip stalled: no
// bytes arrived in time", Io "clipboard staging error: {}".
Result<std::size_t> read_clip_stream(session::CoreSession& core, std::string_view clip_id,
                                     std::string_view staging_name, std::uint64_t offset,
                                     std::span<std::uint8_t> out);

}  // namespace qv::clipboard
