// Where a sibling's inbound LAN session is reported while the LAN discovery
// runs: the account bridge lists a device of this account that opened a
// sealed session to this one, as if the account lane had heard it.
#pragma once

#include <functional>
#include <string>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/socket_addr.h"

namespace qv::session {

class BridgeInbound {
 public:
  using Sink = std::function<void(const std::string& device_id, const ports::SocketAddr& from)>;
  // Every start_discovery sets it (holding its bridge weakly).
  void set(Sink sink) {
    sink_.with([&](Sink& s) { s = std::move(sink); });
  }
  // A sibling opened a sealed session from `from`; nothing while no
  // discovery ever started. Called with no lock held.
  void deliver(const std::string& device_id, const ports::SocketAddr& from) {
    const Sink sink = sink_.with([](const Sink& s) { return s; });
    if (sink) sink(device_id, from);
  }

 private:
  NamedMutex<Sink> sink_{"inbound sighting cell lock"};
};

}  // namespace qv::session
