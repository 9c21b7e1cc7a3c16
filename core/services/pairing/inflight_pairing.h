// A running pairing as the registry, the pump and the user's commands share
// it: the engine behind its asynchronous lock, the connection's send-only
// sink, and the cancel flag the pump looks at between reads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/runtime/async_mutex.h"
#include "core/services/pairing/pairing_engine.h"

namespace qv::pairing {

// An engine shared between a pump and the commands. Lock `lock` for every
// step, cancel or read; never hold it across a network wait.
struct SharedEngine {
  explicit SharedEngine(PairingEngine e) : engine(std::move(e)) {}
  AsyncMutex lock;
  PairingEngine engine;
};

// Writes whole pairing lines on one connection, reporting nothing. The line
// is taken by value, so nothing the caller holds must outlive the call.
class PairingLineSink {
 public:
  virtual ~PairingLineSink() = default;
  virtual boost::asio::awaitable<void> send_line(std::string line) = 0;
};

struct InflightPairing {
  std::optional<std::string> ble_conn_key;  // the BLE link the pairing runs on
  std::optional<std::string> peer_addr;     // "ip:port" of a LAN peer
  std::shared_ptr<SharedEngine> session;
  std::shared_ptr<PairingLineSink> sink;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Set (engine locked) once the verified pairing was committed.
  std::optional<std::string> established_peer;
  // Set (engine locked) once a quick share's words were handed on.
  bool quick_words_told = false;
};

}  // namespace qv::pairing
