// What the receive side asks of the data plane for one session: its keys and
// owner, its sink, its committed counters, and its end. The LAN data server
// is the product's one (lan_receive_data_plane); tests put their own.
// Thread-safe; the calls may block briefly on the server's lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/ports/transports/upload_sink.h"
#include "core/ports/transports/upload_tables.h"
#include "core/transfer/partial_file.h"

namespace qv::lan {
class LanDataServer;
}

namespace qv::sessions {

class ReceiveDataPlane {
 public:
  virtual ~ReceiveDataPlane() = default;
  // The sender's ephemeral key (uploads carrying another are refused).
  virtual void register_session(const transfer::SessionIdBytes& sid, const crypto::ByteArray<32>& sender_eph) = 0;
  virtual void set_transfer_key(const transfer::SessionIdBytes& sid, crypto::KeyView key) = 0;
  // The sender's device id, under which resumable partials are parked.
  virtual void set_session_owner(const transfer::SessionIdBytes& sid, std::string owner) = 0;
  virtual void set_event_sink(const transfer::SessionIdBytes& sid, std::shared_ptr<ports::UploadSink> sink) = 0;
  virtual std::optional<crypto::SecretBytes> transfer_key(const transfer::SessionIdBytes& sid) const = 0;
  virtual std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes& sid,
                                                                      const transfer::FileId& file) const = 0;
  // Ends the session and deletes its partial files (a cancelled receive).
  virtual void end_session(const transfer::SessionIdBytes& sid) = 0;
  // Ends it and parks the resumable partials under the owner.
  virtual void end_session_keeping_partials(const transfer::SessionIdBytes& sid) = 0;
  // Tells `watcher` the source address of every upload that commits blocks
  // of the session, until it answers true. A plane that cannot tell says nothing.
  virtual void set_peer_address_watcher(const transfer::SessionIdBytes& /*sid*/, ports::PeerAddressWatcher /*watcher*/) {}
  // Tells `watcher` each time an upload stream of the session breaks or
  // stalls on its carrier, until the session ends. A plane that cannot tell
  // says nothing.
  virtual void set_data_path_loss_watcher(const transfer::SessionIdBytes& /*sid*/,
                                          ports::DataPathLossWatcher /*watcher*/) {}
  // The tables behind the plane, so a session's blocks may come over another
  // carrier into the same files; none for a plane that keeps them to itself.
  virtual std::shared_ptr<ports::UploadTables> upload_tables() const { return nullptr; }
};

std::shared_ptr<ReceiveDataPlane> lan_receive_data_plane(std::shared_ptr<lan::LanDataServer> server);

}  // namespace qv::sessions
