// The LAN data plane's HTTP routes under "/api/localsend/v2": "/info"
// (disabled), "/prepare-upload" and "/upload". "/upload-stream" is served by
// the connection code (upload_stream.cpp), which never holds a whole body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/prepare_body.h"
#include "core/transports/lan/lan_request.h"

namespace qv::lan {

class ServerState;

// Answers one request that is not the stream route. Never fails; takes the
// server lock itself. Blocks on file I/O: run it off the network workers'
// latency-sensitive paths only as a short step.
LanResponse route_lan_request(const LanRequest& req, ServerState& state);

// The answer to a request that its head alone refuses, so its body need not
// be read: an unknown route, the disabled "/info", an upload whose session,
// file or token is unknown, a prepare while no session is keyed. Nothing when
// the route needs the body to decide. Takes the server lock briefly.
std::optional<LanResponse> refuse_before_body(const LanRequest& req, ServerState& state);

// Whether the head alone shows the request belongs to a live session: an
// upload whose session, file and token all hold. Takes the server lock briefly.
bool head_proves_session(const LanRequest& req, ServerState& state);

}  // namespace qv::lan
