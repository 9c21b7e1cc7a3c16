// The LAN data server: the HTTPS receiver of sealed block frames on port
// 53317, and the handle through which the receive side registers sessions,
// keys, sinks and owners, forwards in-band uploads and stops the server.
//
// start_dataplane_server blocks until the listener is bound. The server runs
// its own runtime (thread "qv-dataplane-server", two "qv-dataplane-worker"
// threads). Every handle operation is thread-safe and may block briefly on the
// server lock; prepare_file, upload_frames, begin_stream and finalize_file also
// block on the file's disk work. Releasing the last share of the handle, or
// stop(), tears the server down: open connections end and the scratch folder
// is removed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/platform/clocks.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/listener_health.h"
#include "core/ports/transports/upload_sink.h"
#include "core/ports/transports/upload_tables.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/partial_file.h"
#include "core/transports/lan/data_plane_bounds.h"

namespace qv::lan {

class ServerState;
struct ServerRuntime;
struct DataServerStart;

// Settings a test replaces; the defaults are the product's.
struct DataServerOptions {
  DataPlaneBounds bounds;
  // The retained store's ages, every connection bound and the sweeper.
  const WaitClock* clock = &system_wait_clock();
  // Where the scratch folder is made; empty: TMPDIR, else /tmp.
  std::filesystem::path temp_root;
};

class LanDataServer final : public ports::UploadTables {
 public:
  ~LanDataServer() override;
  LanDataServer(const LanDataServer&) = delete;
  LanDataServer& operator=(const LanDataServer&) = delete;

  // 0 while the handle exists.
  std::uint8_t status() const;
  // Creates the session when missing and sets its sender's ephemeral key.
  void register_session(const transfer::SessionIdBytes& session, const crypto::ByteArray<32>& eph);
  void set_event_sink(const transfer::SessionIdBytes& session, std::shared_ptr<ports::UploadSink> sink);
  void clear_event_sink(const transfer::SessionIdBytes& session);
  // Ends the session, deleting its partial files (a prepare of it still at
  // work deletes its own when it is done).
  void end_session(const transfer::SessionIdBytes& session);
  // Creates the session when missing and sets its owner (the sending device's
  // id, 64 lowercase hex), under which partial files are parked for resume.
  void set_session_owner(const transfer::SessionIdBytes& session, std::string owner);
  // Ends the session, parking its resumable partial files when it has an
  // owner: those with committed blocks, complete ones not yet verified among
  // them (a prepare of it still at work parks its own when it is done).
  void end_session_keeping_partials(const transfer::SessionIdBytes& session);
  void set_peer_address_watcher(const transfer::SessionIdBytes& session, ports::PeerAddressWatcher watcher);
  // Told each time an upload stream of the session breaks or stalls on its
  // carrier, until the session ends.
  void set_data_path_loss_watcher(const transfer::SessionIdBytes& session, ports::DataPathLossWatcher watcher);
  // Kept as a setting; it opens no frame (only a session's own key does).
  void set_default_transfer_key(crypto::KeyView key);
  // A session's transfer key. Prepares of sessions without one are refused
  // "unknown-session".
  void set_transfer_key(const transfer::SessionIdBytes& session, crypto::KeyView key);
  std::optional<crypto::SecretBytes> transfer_key(const transfer::SessionIdBytes& session) const;
  // The file's counters, or a seeded partial's, or nothing.
  std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes& session,
                                                              const transfer::FileId& file) const override;
  // Registers an existing partial file of `committed_blocks` full blocks for
  // adoption by the next HTTP prepare of the file. InvalidArgument
  // "committed_blocks must be > 0", "seed partial file: {}", "seed partial
  // length must be a positive multiple of committed_blocks", "seed partial
  // block size above 4194304".
  Status seed_partial_file(const transfer::SessionIdBytes& session, const transfer::FileId& file,
                           const std::filesystem::path& path, std::uint64_t committed_blocks);
  // Prepares one file and gives its upload token (the same one again for a
  // file the session holds); prepares of one session run one at a time.
  // InvalidArgument "unknown-session" (also for a session that ended while
  // the prepare worked), "eph-mismatch", "merkle-mismatch", "block-size",
  // "bad-size", "engine" (also for a scratch folder not this user's alone).
  Result<std::string> prepare_file(const transfer::SessionIdBytes& session, const crypto::ByteArray<32>& eph,
                                   const transfer::FileMeta& file) override;
  // Commits a body of frames at a sealed offset; finalises the file when its
  // last block is in. Error texts: "unknown-session", "unknown-file",
  // "invalid-token", "non-boundary-offset {}", "truncated-frame-header",
  // "truncated-frame-body", a block's error message, or the finalisation's.
  std::expected<void, std::string> upload_frames(const transfer::SessionIdBytes& session,
                                                 const transfer::FileId& file, std::string_view token,
                                                 std::uint64_t offset, crypto::ByteView body) override;
  // Admits a stream and gives the file's block size; the file is then marked
  // stream-in-flight until end_stream.
  std::expected<std::uint32_t, std::string> begin_stream(const transfer::SessionIdBytes& session,
                                                         const transfer::FileId& file, std::string_view token,
                                                         std::uint64_t offset) override;
  void end_stream(const transfer::SessionIdBytes& session, const transfer::FileId& file) override;
  // Closes the connection of each of the session's streams still being read.
  void end_streams(const transfer::SessionIdBytes& session) override;
  bool ready() const { return true; }
  // Finalises now; the finished partial file's path or the error's text.
  std::expected<std::filesystem::path, std::string> finalize_file(const transfer::SessionIdBytes& session,
                                                                  const transfer::FileId& file) override;
  std::optional<ports::ListenerAddr> listener_addr() const;
  // Closes and re-binds the data listener once; open connections keep working.
  void request_rebind();
  // Later handshakes present the new certificate; Keystore errors of the key.
  Status rekey_tls(crypto::ByteView cert_der, crypto::ByteView key_der);
  // Ends the server now (also what releasing the last share does).
  void stop();

  // The scratch folder of this server's partial files.
  const std::filesystem::path& scratch_dir() const { return scratch_; }
  // The SHA-256 of the certificate currently presented, lowercase hex.
  std::string tls_cert_fingerprint() const;

 private:
  friend Result<DataServerStart> start_dataplane_server(std::string_view, std::uint16_t, crypto::Bytes,
                                                        crypto::SecretBytes, crypto::KeyView, DataServerOptions);
  LanDataServer() = default;
  void teardown();

  std::filesystem::path scratch_;
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ServerRuntime> runtime_;
  std::shared_ptr<ports::ListenerHealth> health_;
  bool torn_down_ = false;
};

struct DataServerStart {
  ports::ListenerAddr bound;
  std::shared_ptr<LanDataServer> server;
};

// Starts a server bound to `bind_ip`:`port` (0 chooses a port; 0.0.0.0 adds
// an IPv6 companion on [::] that serves only ::1 and fe80::/10 peers).
// Errors: Keystore "invalid TLS private key DER: {}", "build server TLS
// config: {}"; Io "create server download dir: {}"; Transport "bind data {}:
// {}", "local_addr: {}", "build runtime: {}", "server thread exited before
// ready". Blocks until the listener is bound.
Result<DataServerStart> start_dataplane_server(std::string_view bind_ip, std::uint16_t port, crypto::Bytes cert_der,
                                               crypto::SecretBytes key_der, crypto::KeyView default_transfer_key,
                                               DataServerOptions options = {});

// Removes scratch folders that dead processes of this user left in the temp
// folder an hour ago or longer; never follows links. Logs how many it removed.
void reclaim_scratch_dirs(const std::filesystem::path& temp_root = {}, const Clock& clock = system_clock());

}  // namespace qv::lan
