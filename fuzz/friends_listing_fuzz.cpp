// The account server's friends listing, requests listing and access list
// replies: any JSON reads leniently into rows without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/wires/server_api/friends/friend_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = qv::parse_strict_json(text)) {
    (void)qv::wires::read_friends(*v);
    (void)qv::wires::read_friend_requests(*v);
    (void)qv::wires::read_device_acl(*v);
  }
  return 0;
}
