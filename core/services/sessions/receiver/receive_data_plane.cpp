/*
 * Adapts the LAN data server to the ReceiveDataPlane interface, so its callers need not know the
 * server's type. Calls are forwarded with the session id unchanged, and owners, sinks and watchers
 * are moved along. Session state lives in the server, so two adapters over one server see the same
 * sessions.
 */
#include "core/services/sessions/receiver/receive_data_plane.h"

#include "core/transports/lan/lan_data_server.h"

namespace qv::sessions {
namespace detail_receive_data_plane {

// Adds no lock of its own: thread safety and blocking are those of the server behind it.
class LanReceiveDataPlane final : public ReceiveDataPlane {
 public:
  explicit LanReceiveDataPlane(std::shared_ptr<lan::LanDataServer> s) : s_(std::move(s)) {}
  void register_session(const transfer::SessionIdBytes& sid, const crypto::ByteArray<32>& eph) override {
    s_->register_session(sid, eph);
  }
  void set_transfer_key(const transfer::SessionIdBytes& sid, crypto::KeyView key) override {
    s_->set_transfer_key(sid, key);
  }
  void set_session_owner(const transfer::SessionIdBytes& sid, std::string owner) override {
    s_->set_session_owner(sid, std::move(owner));
  }
  void set_event_sink(const transfer::SessionIdBytes& sid, std::shared_ptr<ports::UploadSink> sink) override {
    s_->set_event_sink(sid, std::move(sink));
  }
  std::optional<crypto::SecretBytes> transfer_key(const transfer::SessionIdBytes& sid) const override {
    return s_->transfer_key(sid);
  }
  // The server is itself the tables, so a caller that keeps this pointer keeps the whole server
  // alive, even after the adapter is gone.
  std::shared_ptr<ports::UploadTables> upload_tables() const override { return s_; }
  std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes& sid,
                                                              const transfer::FileId& file) const override {
    return s_->committed_offsets(sid, file);
  }
  void end_session(const transfer::SessionIdBytes& sid) override { s_->end_session(sid); }
  void end_session_keeping_partials(const transfer::SessionIdBytes& sid) override {
    s_->end_session_keeping_partials(sid);
  }
  // The base versions of this and of the loss watcher do nothing; without these overrides a
  // watcher would be dropped silently.
  void set_peer_address_watcher(const transfer::SessionIdBytes& sid, ports::PeerAddressWatcher watcher) override {
    s_->set_peer_address_watcher(sid, std::move(watcher));
  }
  void set_data_path_loss_watcher(const transfer::SessionIdBytes& sid, ports::DataPathLossWatcher watcher) override {
    s_->set_data_path_loss_watcher(sid, std::move(watcher));
  }

 private:
  // Must not be null, since the forwarding methods use it unchecked.
  std::shared_ptr<lan::LanDataServer> s_;
};

}  // namespace detail_receive_data_plane

std::shared_ptr<ReceiveDataPlane> lan_receive_data_plane(std::shared_ptr<lan::LanDataServer> server) {
  return std::make_shared<detail_receive_data_plane::LanReceiveDataPlane>(std::move(server));
}

}  // namespace qv::sessions
