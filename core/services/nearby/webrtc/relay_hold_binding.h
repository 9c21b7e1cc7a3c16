// A send's relay hold: the transfer key under which the account server mints
// the send's TURN credential, bound to the session before its path is picked
// so that an early request finds it, and ended with the session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ports/transports/data_rung.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/transfer/file_meta.h"

namespace qv::transports {
class TransportProvider;
}

namespace qv::nearby {

struct RelayTransferKey {
  std::array<std::uint8_t, 16> key{};
  std::uint64_t bytes = 0;  // the files' sizes added up
};

// The first 16 bytes of SHA-256 over a fixed label, a zero byte, the
// receiving device's id text, a zero byte and the last file's 16-byte id; none
// for an empty list. The same on every device, so both ends of a relayed
// transfer name it alike.
std::optional<RelayTransferKey> relay_transfer_key(std::string_view device_id,
                                                   const std::vector<transfer::FileMeta>& files);

// Binds `session` to the relay hold of its transfer to `device_id`; nothing
// without transports or files.
void bind_send_relay_hold(transports::TransportProvider* transports, ports::SessionId session,
                          std::string_view device_id, const std::vector<sessions::SendFile>& files);

}  // namespace qv::nearby
