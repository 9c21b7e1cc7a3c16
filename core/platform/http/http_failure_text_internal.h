// How a failed request is described (the text of HttpFailure), kept apart from
// libcurl so the rules can be checked without a network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform::detail {

enum class HttpFailureCause : std::uint8_t { Other, Timeout, Connect };

// "{scheme}://{host}" or "{scheme}://{host}:{port}" when the URL names a port
// other than its scheme's default; "null" for a URL without a host; nullopt
// when `url` does not parse as a URL at all.
std::optional<std::string> http_failure_origin(std::string_view url);

// `library_text`, then " (timeout)" or " (connect)" by `cause`, then " at "
// and http_failure_origin(url) when there is one.
std::string describe_http_failure(std::string_view library_text, HttpFailureCause cause, std::string_view url);

}  // namespace qv::platform::detail
