// MuxItem: which lane of a mux link an inbound control message belongs to.
// Session messages name their session by its `sessionId`, a "sealed" message
// by the stream id in its frame header; everything else belongs to the link
// lane. In memory only; nothing of it is written to the carrier.
//
// Pure functions, safe from any thread; none allocates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/wire/key/lane_id.h"
#include "core/wires/control/control_message.h"

namespace qv::mux {

struct MuxItem {
  // True for the link lane; `sid` is then meaningless (kept zero).
  bool link_route = true;
  // The session id of a session route; never all zero there.
  wire::LaneId sid{};

  static MuxItem link() { return MuxItem{}; }
  static MuxItem session(const wire::LaneId& id) { return MuxItem{false, id}; }
  friend bool operator==(const MuxItem&, const MuxItem&) = default;
};

// "link", or the session id in 32 lower-case hexadecimal digits (log fields).
std::string mux_item_text(const MuxItem& item);

// The route of `msg`: its session id for the 25 session-named kinds (when it
// is 32 hexadecimal digits that do not spell zero), the frame's stream id for
// "sealed", the link lane otherwise.
MuxItem mux_item_of(const wires::ControlMessage& msg);

// The route of a "sealed" frame text (base64url, no padding): its stream id
// when the text decodes strictly to at least 44 bytes that start with the
// control-seal magic and version 2 and the id is not zero; the link lane
// otherwise. Decodes only the header; checks the rest without decoding it.
MuxItem sealed_frame_route(std::string_view frame_text);

// The same answer from a full decode of the frame; the reference the fast
// path is checked against (tests, fuzzing).
MuxItem sealed_frame_route_full_decode(std::string_view frame_text);

// True for the kinds that name their session by `sessionId`.
bool routes_by_session_id(wires::ControlKind kind);

}  // namespace qv::mux
