// The body of an error reply from the account server, read into a
// ServerApiError. Pure functions; thread-safe.
//
// The envelope is a JSON object with the optional members "error" ({"code",
// "msg"} or null), "code", "message" and "error_code" ("E-XXXX", the
// catalogue row the server means). A body that is not such an object (an HTML
// page from a proxy, say) still gives an error: Server with the status and the
// body's first line as its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/wires/server_api/server_api_error.h"

namespace qv::wires {

// The server's messages are cut to this many characters, after their first line.
inline constexpr std::size_t kServerMessageMaxChars = 200;

// `text` up to its first line feed, then at most kServerMessageMaxChars
// characters (never inside a UTF-8 sequence).
std::string clip_server_message(std::string_view text);

// The error of a reply with a status outside 200 to 299.
//   - "error" present and not null: its "code" and "msg";
//   - else a non-empty "code": it and "message";
//   - else (or when the body is not an envelope: not one JSON object, a
//     repeated member, a member of the wrong type): Server with `status`, an
//     empty code, no hint and the body (invalid UTF-8 replaced) as message.
// The message is clipped; a valid "error_code" whose row matches the code
// becomes the hint; then map_server_error_code decides the kind.
ServerApiError error_from_response(std::uint16_t status, std::optional<std::uint32_t> retry_after,
                                   std::string_view body);

}  // namespace qv::wires
