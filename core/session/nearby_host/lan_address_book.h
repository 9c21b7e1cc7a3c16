// The LAN address book (lan_addr_book.json): for each device with a tier here
// (own, friend or paired), the IP address it was last seen at on the LAN and
// when, so a control line can be dialled straight after start-up. The book
// lives in the core behind "lan address book lock", holds at most
// FriendTimings::lan_book_cap entries and is written whole under "lan address
// book write lock", so the file always holds the latest change.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ports/transports/socket_endpoint.h"

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

// The book keeps and answers only devices with a peer tier.
bool lan_book_accepts_device(session::CoreSession& core, std::string_view device_id);

// Records `addr` ("a.b.c.d", "a.b.c.d:port", "[v6]:port" or a bare IPv6
// address; the port is not kept) for the device at `unix_ms`. Older news
// never replaces newer; the same address again within the rewrite bound
// changes nothing; a new device in a full book evicts the oldest entry. A
// change is written; a failed write is logged ("persist LAN address book
// failed") and the change stays. An address that does not parse, or a
// device without a tier, is ignored.
void record_lan_address(session::CoreSession& core, std::string_view device_id, std::string_view addr,
                        std::uint64_t unix_ms);

// A paired device's advert heard from `control_addr` ("a.b.c.d:port" or
// "[v6]:port"): its pairing peers sighting, which the send ladder and a
// running send's LAN watcher dial. Nothing without a nearby host or for an
// address that does not parse.
void note_paired_peer_lan(session::CoreSession& core, std::string_view device_id, std::string_view control_addr);

// The device's address with the LAN control port (53318), when the device has
// a tier and its entry is fresh now (recorded or restored at most
// FriendTimings::lan_address_fresh_for ago).
std::optional<ports::SocketEndpoint> lan_address_for_dial(session::CoreSession& core, std::string_view device_id);

}  // namespace qv::nearby
