// The control anchor a direct Wi-Fi formation runs over between two devices
// of one account, as a session has it after its handshake: a control line
// (any: a TCP line over the base veth in the tests) on which the dialling end
// runs the certificate key exchange and the other answers it, and then every
// line sealed under the exchange's session key.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/key_material.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::testing {

struct HandshakeAnchor {
  std::shared_ptr<ports::ControlTransport> sealed;  // is_sealed()
  std::string peer_device_id;                        // as its certificate proved it
  sessions::SessionId session_id{};                  // the dialler's
};

// The dialling end: the exchange as initiator under this account's trust.
boost::asio::awaitable<Result<HandshakeAnchor>> dial_handshake_anchor(std::shared_ptr<ports::ControlTransport> line,
                                                                      std::shared_ptr<const nearby::KexCredentials> creds,
                                                                      sessions::SessionId session_id);

// The answering end: waits for the dialler's hello and answers it. Protocol
// "handshake anchor: expected a session-hello, got {type}" for any other
// first line; the exchange's errors.
boost::asio::awaitable<Result<HandshakeAnchor>> answer_handshake_anchor(
    std::shared_ptr<ports::ControlTransport> line, std::shared_ptr<const nearby::KexCredentials> creds);

// Two devices of one fresh test account, as key-exchange credentials.
std::pair<std::shared_ptr<const nearby::KexCredentials>, std::shared_ptr<const nearby::KexCredentials>>
handshake_account_devices();

}  // namespace qv::testing
