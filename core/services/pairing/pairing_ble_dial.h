// What a pairing started over BLE asks of the BLE link and the device list:
// whether the link is free for a pairing, where the target's radio is, and a
// dial that parks the pairing until its link lands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"

namespace qv::pairing {

class PairingWire;

class PairingBleDial {
 public:
  virtual ~PairingBleDial() = default;
  // A radio is registered and BLE control runs.
  virtual bool available() = 0;
  // A pending BLE pairing still waits for its link.
  virtual bool pending() = 0;
  // Some peer holds a live BLE link now.
  virtual bool live_link() = 0;
  // The refusal of a target whose beacon says it is hidden, or none.
  virtual std::optional<QvError> hidden(std::string_view token) = 0;
  // The BLE address to dial for a token.
  virtual Result<std::string> target(std::string_view token) = 0;
  // Parks the pairing for `address` and dials it. Once the link lands, `run`
  // is spawned with the link's pairing wire and conn id; it answers the
  // verified peer's device id or none, and the link is then adopted for the
  // peer or released. A dial that ends without a link calls `failed`. The
  // stash and dial errors are returned (nothing stays parked then).
  using Run = std::function<boost::asio::awaitable<std::optional<std::string>>(std::shared_ptr<PairingWire> wire,
                                                                              std::string conn_id)>;
  virtual Status stash_and_dial(const std::string& address, const std::string& pairing_id, Run run,
                                std::function<void(const QvError&)> failed) = 0;
  // Marks the parked pairing cancelled; whether one was waiting.
  virtual bool cancel(const std::string& pairing_id) = 0;
};

}  // namespace qv::pairing
