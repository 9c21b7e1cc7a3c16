// The writer and reader of the LAN address book (lan_addr_book.json): per
// device, the IP address it was last seen at on the LAN and when. The book
// lives in the core behind "lan address book lock"; each change that is
// written is written whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ports/transports/socket_endpoint.h"

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

// The same address seen again within this long is not written again.
inline constexpr std::uint64_t kLanBookRewriteMs = 60'000;

// Records `addr` ("a.b.c.d", "a.b.c.d:port", "[v6]:port" or a bare IPv6
// address; the port is not kept) for the device at `unix_ms`. The book is
// written when the address changed or the last record is a minute old or
// more; otherwise nothing changes. An address that does not parse is
// ignored; a failed write is logged.
void record_lan_address(session::CoreSession& core, std::string_view device_id, std::string_view addr,
                        std::uint64_t unix_ms);

// A paired device's advert heard from `control_addr` ("a.b.c.d:port" or
// "[v6]:port"): its pairing peers sighting, which the send ladder and a
// running send's LAN watcher dial. Nothing without a nearby host or for an
// address that does not parse.
void note_paired_peer_lan(session::CoreSession& core, std::string_view device_id, std::string_view control_addr);

// The device's address with the LAN control port, when its record is at
// most 30 days old at `now_ms`.
std::optional<ports::SocketEndpoint> lan_addr_book_lookup_in(session::CoreSession& core, std::string_view device_id,
                                                             std::uint64_t now_ms);

}  // namespace qv::nearby
