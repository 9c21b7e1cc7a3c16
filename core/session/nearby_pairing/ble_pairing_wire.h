// The pairing wire over a BLE link: the pairing line the link's first-line
// test set aside comes first, then the link's next lines; lines of other
// families are skipped with a warning, never decoded as pairing lines.
//
// The link is reached through two calls so the wire can run over any line
// source: `next_line` yields the link's next inbound line (none once the link
// is gone; cancel-safe), `write_line` writes one whole line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/services/pairing/pairing_wire.h"

namespace qv::ports {
class BleRawConnection;
}
namespace qv::ble {
class BleLink;
}

namespace qv::pairing {

struct BleLineIo {
  std::string conn_id;
  std::function<boost::asio::awaitable<std::optional<std::string>>()> next_line;
  std::function<Status(std::string_view line)> write_line;
};

// The line source of a BLE link: the raw conn's lines, written through the
// link (so a link replaced on the conn id refuses the write).
BleLineIo ble_link_line_io(std::weak_ptr<ble::BleLink> link, std::shared_ptr<ports::BleRawConnection> raw);

// Receive errors: Transport "ble raw closed" once the link is gone, and the
// line codec's. Send errors: Transport "nearby-pair send: {}".
std::shared_ptr<PairingWire> ble_pairing_wire(BleLineIo io, std::optional<std::string> first_line);

}  // namespace qv::pairing
