// The server's clock from the Date header of a reply (the IMF-fixdate form,
// "Mon, 01 Jan 2024 00:00:00 GMT", read leniently), so a device whose clock is
// off can sign again with the server's time. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::wires {

// Unix seconds, or nullopt. The value must be visible ASCII and tabs; it is
// split at runs of white space into at least five tokens: weekday (not looked
// at), day ("+" and digits, 1 to 31), month ("Jan" ... "Dec", exactly so),
// year (signed decimal), time ("h:m:s", each signed decimal; hour at most 23,
// minute at most 59, second at most 60); a zone and anything after it are
// ignored. The day is not checked against the month's length. A date whose
// seconds do not fit a signed 64-bit number gives nullopt.
std::optional<std::int64_t> parse_http_date_secs(std::string_view value);

}  // namespace qv::wires
