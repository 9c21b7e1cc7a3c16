// The loopback data server behind loopback_data_server_internal.h (no tests
// of its own).
#include "core/identity/state/self_signed_tls.h"
#include "core/services/sessions/sender/loopback_data_server_internal.h"
#include "core/transports/lan/lan_data_server.h"

namespace qv::sessions::loopback {

std::optional<LoopbackServer> start_loopback_server(const std::filesystem::path& temp_root, std::string& error) {
  // Each start makes a new certificate, so a client has to pin the fingerprint returned here, not
  // one kept from an earlier run.
  identity::TlsIdentity tls = identity::generate_self_signed_cert();
  lan::DataServerOptions options;
  options.temp_root = temp_root;
  // Port 0 lets the system pick a free port; the number to connect to is therefore read back from
  // `bound` below.
  auto started = lan::start_dataplane_server("127.0.0.1", 0, tls.cert_der, tls.key_der.clone(),
                                             crypto::ByteArray<32>{}, options);
  if (!started) {
    error = started.error().text;
    return std::nullopt;
  }
  std::shared_ptr<lan::LanDataServer> server = started->server;
  LoopbackServer out;
  // The two callbacks below hold the server as well, so it goes away only after `keep` and every
  // copy of them are gone.
  out.keep = server;
  out.port = started->bound.port;
  out.fingerprint = server->tls_cert_fingerprint();
  out.register_session = [server](const crypto::ByteArray<16>& id, const crypto::ByteArray<32>& eph,
                                  const crypto::SecretBytes& key, std::shared_ptr<ports::UploadSink> sink) {
    // The session is registered first because the key and the sink are then attached by its id.
    server->register_session(id, eph);
    server->set_transfer_key(id, key.key());
    server->set_event_sink(id, std::move(sink));
  };
  out.committed = [server](const crypto::ByteArray<16>& id, const transfer::FileId& file) {
    return server->committed_offsets(id, file);
  };
  return out;
}

}  // namespace qv::sessions::loopback
