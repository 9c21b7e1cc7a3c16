// The JSON body of a prepare request, kept apart from the TLS code.
#pragma once

#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/ports/transports/data_rung.h"

namespace qv::lan {

// {"session_id": 32 lowercase hex, "session_pub_key": 43 base64url characters,
// "files": [FileDesc, ...]} as compact JSON, files in the given order.
Result<std::string> encode_prepare_upload_body(const ports::SessionId& session, const ports::SessionPubKey& pub,
                                               const std::vector<transfer::FileMeta>& files);

}  // namespace qv::lan
