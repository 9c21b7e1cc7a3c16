// One pairing connection as the pump drives it: receive the next message,
// send one. Receiving must be safe to cancel (the pump races it against its
// slice timer): a cancelled receive loses nothing and the next one goes on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/services/pairing/inflight_pairing.h"
#include "core/wires/pairing/pairing_stream_wire.h"

namespace qv::pairing {

class PairingWire : public PairingLineSink {
 public:
  virtual boost::asio::awaitable<PairingResult<NearbyPairingMessage>> recv() = 0;
  // Encodes at the call; the message need not outlive it.
  virtual boost::asio::awaitable<PairingResult<void>> send(const NearbyPairingMessage& m) = 0;
};

// The pairing wire over a byte stream (a LAN connection).
std::shared_ptr<PairingWire> stream_pairing_wire(std::unique_ptr<ports::RawStream> stream,
                                                 std::optional<std::string> pending_line);

}  // namespace qv::pairing
