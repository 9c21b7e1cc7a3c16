// The header-signed form of a server request: X-Device-ID, X-Timestamp and
// X-Signature, in that order. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/platform/http/http_client.h"

namespace qv::wires {

// Appends the three headers to `request`: the device id, `ts` in decimal and
// the signature (sign_server_request's, or a contract of the operation's own
// form). A value that could break the header block fails the request when it
// is sent (Transport), never reaches the server.
void add_signed_headers(platform::HttpRequest& request, std::string_view device_id, std::int64_t ts,
                        std::string_view signature);

}  // namespace qv::wires
