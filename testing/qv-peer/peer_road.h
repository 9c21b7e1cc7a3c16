// The road of one send between two devices of one account, as qv-peer runs
// it: each side opens its core session from its data folder; the receiver
// starts (account variant) and makes the device visible on the LAN; the
// sender describes its files, finds the peer (nearby discovery or a given
// control address), opens the send session and runs the transfer. Both use
// only the core functions the shell's commands call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/error.h"
#include "core/session/core_session.h"
#include "testing/qv-peer/peer_args.h"
#include "testing/qv-peer/peer_lines.h"

namespace qv::session {
class CoreSession;
}
namespace qv::sessions {
class CoreReceiver;
struct LanSendTarget;
struct SendFile;
class SendSessionHandle;
}

namespace qv::peer {

enum class ChannelDamage : std::uint8_t;
class PeerAwdl;
class AwdlLaneServer;

// Opens a data folder as the desktop program would (the services' open
// steps joined once per process). `silence_ms`: SendArgs::silence_ms;
// `damage`: ReceiveArgs::flip_channel_message or close_channel_message.
Result<std::shared_ptr<session::CoreSession>> open_peer_core(
    const std::filesystem::path& data_dir, std::optional<std::uint32_t> silence_ms = std::nullopt,
    std::optional<std::pair<std::uint32_t, ChannelDamage>> damage = std::nullopt,
    session::CoreSessionOptions options = {});

// A running receiver that prints one line per listener call. Dropping it
// stops the receiver, then closes the core session.
class PeerReceiver {
 public:
  // `visible`: whether the device is made visible on the LAN (tests on
  // loopback keep it hidden, so nothing goes to the real multicast group).
  static Result<std::unique_ptr<PeerReceiver>> start(const ReceiveArgs& args, std::shared_ptr<LineWriter> lines,
                                                     bool visible = true);
  ~PeerReceiver();
  PeerReceiver(const PeerReceiver&) = delete;
  PeerReceiver& operator=(const PeerReceiver&) = delete;

  const std::string& device_id() const { return device_id_; }
  // The receiving core, for a host that runs more of the device on it.
  const std::shared_ptr<session::CoreSession>& core() const { return core_; }
  std::uint16_t data_port() const { return data_port_; }
  std::uint16_t control_port() const { return control_port_; }
  // {"ready":true,"device_id":..,"data_port":N,"control_port":N}
  std::string ready_line() const;

 private:
  PeerReceiver() = default;
  std::shared_ptr<session::CoreSession> core_;
  std::unique_ptr<sessions::CoreReceiver> receiver_;
  std::unique_ptr<PeerAwdl> awdl_;
  std::unique_ptr<AwdlLaneServer> lanes_;
  std::string device_id_;
  std::uint16_t data_port_ = 0;
  std::uint16_t control_port_ = 0;
};

// The files described for a send from this device; the same file sent again
// keeps its file id (resume across a cut-off sender). Errors: file_meta_of's
// (InvalidArgument "empty file", ...), the key store's.
Result<std::vector<sessions::SendFile>> describe_files(session::CoreSession& core,
                                                       const std::vector<std::filesystem::path>& paths);

struct SendStats {
  std::uint64_t bytes = 0;  // of every file
  double secs = 0;          // the transfer, from its start to the last confirmation
  double open_secs = 0;     // opening the session: dial, handshake, path pick
  std::optional<std::string> lane;  // the lane of the last file's data path, as the history row names it
  std::optional<std::string> pair;  // over WebRTC: the selected pair's candidate types, "host/host", "relay/host"
};

// One send session of files already described, to a known control address:
// open the send session (dial, handshake, path pick), then transfer.
// TransferVerificationFailed when the transfer ended well but the receiver
// did not confirm every file of `manifest`. `path_settled`: the target is an
// AWDL bridge's two addresses, taken as they are (no path pick).
Result<SendStats> send_described(session::CoreSession& core, const sessions::LanSendTarget& target,
                                 std::vector<sessions::SendFile> manifest, std::shared_ptr<JsonSendListener> listener,
                                 bool path_settled = false);

// The files sent to an own device over the nearby send ladder: no address,
// the ladder finds the peer's LAN control line (the address book discovery
// fills) and opens the sealed session; then the transfer, as send_described.
// `peer_data_port`: the peer's data port when it is not the system's.
Result<SendStats> send_over_ladder(session::CoreSession& core, const std::string& peer,
                                   std::optional<std::uint16_t> peer_data_port, std::vector<sessions::SendFile> manifest,
                                   std::shared_ptr<JsonSendListener> listener);

// The transfer of a session already open, as send_described runs it.
Result<SendStats> transfer_opened(session::CoreSession& core, const sessions::SendSessionHandle& handle,
                                  std::vector<sessions::SendFile> manifest, std::shared_ptr<JsonSendListener> listener,
                                  SendStats stats);

// One whole send over an open core (several may run at once on one core):
// describe, find or take the peer's control address (or form an AWDL link and
// take the bridge's), open the send session, transfer. TransferVerificationFailed when the transfer ended well but the
// receiver did not confirm every file.
Result<SendStats> send_with_core(session::CoreSession& core, const SendArgs& args,
                                 std::shared_ptr<JsonSendListener> listener);

// Writes a send's last line; the exit code (0 only for a success).
int print_send(const Result<SendStats>& sent, LineWriter& lines);

// qv-peer send: opens the core of args.data_dir, sends, prints the last line.
// 0 only when the receiver confirmed every file; 1 otherwise.
int run_send(const SendArgs& args, std::shared_ptr<LineWriter> lines);

}  // namespace qv::peer
