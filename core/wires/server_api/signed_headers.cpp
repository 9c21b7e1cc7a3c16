/*
 * Puts the signed-request headers onto an HTTP request.
 */
#include "core/wires/server_api/signed_headers.h"

#include <string>

#include "core/domain/request_contract.h"

namespace qv::wires {

void add_signed_headers(platform::HttpRequest& request, std::string_view device_id, std::int64_t ts,
                        std::string_view signature) {
  for (auto& h : signed_request_headers(device_id, ts, signature)) {
    // Appended, not replaced: a second call on the same request leaves each header there twice.
    request.headers.push_back({std::string(h.name), std::move(h.value)});
  }
}

}  // namespace qv::wires
