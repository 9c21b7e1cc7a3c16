// The first exchange of a send over a WebRTC data channel: the manifest goes
// to the receiver as one prepare frame (in pieces when it is too long for
// one message) and comes back as upload tokens, or
// as the receiver's refusal in words the user can act on. The WebRTC lane's
// prepare_upload is this function.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/data_rung.h"
#include "core/transfer/file_meta.h"
#include "core/transports/webrtc_port.h"

namespace qv::nearby {

// Transport errors: "encode prepare: {}"; "prepare body is {} bytes, above
// the 67108864 byte prepare limit" (such a body is never sent); the
// request's own error; "empty webrtc response";
// "unexpected webrtc response to prepare"; "decode prepare resp: {}"; for a
// refusal "peer could not save: engine", "the transfer was declined: Peer"
// or "prepare rejected: {reason}". An answer whose session id is not 32 hex
// digits reports the sender's own.
boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> webrtc_sender_prepare(
    transports::WebrtcLane& lane, ports::SessionId session, ports::SessionPubKey session_pub_key,
    std::vector<transfer::FileMeta> files);

// The body's encoded size check alone (the limit text when it does not fit).
std::optional<ports::DataPlaneError> webrtc_prepare_body_too_large(std::size_t body_bytes);

}  // namespace qv::nearby
