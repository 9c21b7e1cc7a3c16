// Private to the loopback send test: the project's LAN data server on
// 127.0.0.1, behind plain values, so the test itself needs none of the
// server's headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/domain/crypto/secret_bytes.h"
#include "core/ports/transports/upload_sink.h"
#include "core/transfer/partial_file.h"

namespace qv::sessions::loopback {

struct LoopbackServer {
  std::shared_ptr<void> keep;  // the server runs while this lives
  std::uint16_t port = 0;
  std::string fingerprint;  // its TLS certificate's, 64 hex
  // What the receive side registers once a session's key is agreed.
  std::function<void(const crypto::ByteArray<16>& session, const crypto::ByteArray<32>& sender_eph,
                     const crypto::SecretBytes& key, std::shared_ptr<ports::UploadSink> sink)>
      register_session;
  std::function<std::optional<transfer::CommittedOffsets>(const crypto::ByteArray<16>& session,
                                                          const transfer::FileId& file)>
      committed;
};

// nullopt with the reason in `error` when it does not start.
std::optional<LoopbackServer> start_loopback_server(const std::filesystem::path& temp_root, std::string& error);

}  // namespace qv::sessions::loopback
