// Private to the session tests: two devices of one account (and a stranger
// account), and a scripted receiver that answers a session-hello and a
// probe-proof from the same derivations the sender uses, with hooks that bend
// its answers, so a test shows exactly which field of an ack is wrong.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/services/sessions/sender/sender_handshake.h"
#include "core/transports/lan/control_net.h"
#include "testing/tcp_line_transport.h"

namespace qv::sessions::handshake_test {

struct TestDevice {
  crypto::Ed25519KeyPair key = crypto::generate_ed25519_keypair();
  identity::SignedCertBody cert;
  std::string tls_fp_hex = crypto::hex_lower(crypto::random_array<32>());
  std::string device_id() const { return crypto::hex_lower(crypto::sha256_digest(key.public_key)); }
};

struct TestAccount {
  crypto::Ed25519KeyPair key = crypto::generate_ed25519_keypair();
  TestDevice enrol(std::string name) const {
    TestDevice d;
    identity::CertBody body;
    body.aid = key.public_key;
    body.did = d.key.public_key;
    body.name = std::move(name);
    body.type = "desktop";
    body.enrolled = 1'700'000'000'000;
    d.cert = identity::sign_device_cert(body, key.seed.key());
    return d;
  }
};

// What the scripted receiver learnt and derived.
struct ReceiverView {
  std::optional<wires::SessionHello> hello;
  std::optional<crypto::SecretBytes> session_key;
  std::optional<wires::ProbeProof> proof;
  bool proof_valid = false;
};

struct ReceiverScript {
  // Called on the well-formed ack before it is sent; may change anything.
  std::function<void(wires::SessionAck&)> bend_ack;
  // Replaces the ack with another message when set.
  std::optional<wires::ControlMessage> instead_of_ack;
  bool silent_after_hello = false;
  std::function<void(wires::ProbeAck&)> bend_probe_ack;
  bool silent_after_proof = false;
  // Signs the ack over this session id instead of the hello's.
  std::optional<SessionId> sign_for_session;
  // Sends this ephemeral key (signed) instead of a fresh one.
  std::optional<crypto::X25519PublicKey> eph_override;
  bool swap_device_keys = false;  // derive with (sender, receiver) instead of (receiver, sender)
  // Told the session once its key is derived (the data server's
  // registration of a real receiver).
  std::function<void(const SessionId&, const crypto::X25519PublicKey& sender_eph, const crypto::SecretBytes& key)>
      on_session_key;
  // After the probe: answers each later message with these.
  std::function<std::vector<wires::ControlMessage>(const wires::ControlMessage&)> serve;
};

// Accepts one connection and plays the receiver on it. The view is written as
// the script goes.
inline boost::asio::awaitable<void> run_receiver(boost::asio::ip::tcp::acceptor& acceptor, const TestDevice& me,
                                                 const crypto::Ed25519PublicKey& sender_device_key,
                                                 ReceiverScript script, std::shared_ptr<ReceiverView> view) {
  auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
  qv::testing::TcpLineTransport line(std::move(socket));
  auto first = co_await line.recv();
  if (!first || !std::holds_alternative<wires::SessionHello>(*first)) co_return;
  view->hello = std::get<wires::SessionHello>(*first);
  if (script.silent_after_hello) {
    (void)co_await line.recv();  // until the sender drops the line
    co_return;
  }
  if (script.instead_of_ack) {
    (void)co_await line.send(*script.instead_of_ack);
    (void)co_await line.recv();
    co_return;
  }
  const auto session_id = decode_hex_id16(view->hello->session_id).value();
  const auto sender_eph = decode_b64_32(view->hello->eph_pub).value();
  crypto::X25519KeyPair eph = crypto::generate_x25519_keypair();
  const crypto::X25519PublicKey sent_eph = script.eph_override.value_or(eph.public_key);
  const auto my_fp = decode_hex_key32(me.tls_fp_hex).value();
  const auto transcript = session_bind_transcript(script.sign_for_session.value_or(session_id), sent_eph, my_fp);

  wires::SessionAck ack;
  ack.session_id = view->hello->session_id;
  ack.device_cert = identity::encode_cert_envelope(me.cert);
  ack.eph_pub = crypto::base64url_encode(sent_eph);
  ack.accept = true;
  ack.tls_cert_fp = me.tls_fp_hex;
  ack.eph_sig = crypto::base64url_encode(crypto::ed25519_sign(transcript, me.key.seed.key()));
  if (script.bend_ack) script.bend_ack(ack);
  if (auto shared = crypto::x25519_shared_secret(eph.secret.key(), sender_eph)) {
    view->session_key = script.swap_device_keys
                            ? derive_session_key(shared->key(), session_id, sender_device_key, me.key.public_key)
                            : derive_session_key(shared->key(), session_id, me.key.public_key, sender_device_key);
  }
  wires::ControlMessage ack_line = ack;
  (void)co_await line.send(std::move(ack_line));

  auto second = co_await line.recv();
  if (!second || !std::holds_alternative<wires::ProbeProof>(*second)) co_return;
  view->proof = std::get<wires::ProbeProof>(*second);
  if (script.silent_after_proof || !view->session_key) {
    (void)co_await line.recv();
    co_return;
  }
  crypto::SecretBytes probe_key = derive_probe_key(view->session_key->key());
  const auto nonce = crypto::hex_decode_array<16>(view->proof->nonce);
  wires::ProbeAck probe_ack;
  probe_ack.session_id = view->proof->session_id;
  if (nonce && view->proof->nonce.size() == 32) {
    // The receiver compares texts: the sender must write lower-case hex.
    view->proof_valid = crypto::hex_lower(probe_proof(probe_key.key(), *nonce)) == view->proof->proof;
    probe_ack.ok = view->proof_valid;
    probe_ack.ack_proof = crypto::hex_lower(probe_ack_proof(probe_key.key(), session_id, *nonce));
  }
  if (script.bend_probe_ack) script.bend_probe_ack(probe_ack);
  if (script.on_session_key) script.on_session_key(session_id, sender_eph, *view->session_key);
  wires::ControlMessage probe_line = probe_ack;
  (void)co_await line.send(std::move(probe_line));
  for (;;) {  // until the sender drops the line
    auto next = co_await line.recv();
    if (!next) co_return;
    if (!script.serve) continue;
    std::vector<wires::ControlMessage> answers = script.serve(*next);
    for (auto& m : answers) (void)co_await line.send(std::move(m));
  }
}

// A request from `sender` to a receiver at these addresses, under `account`.
inline CertHandshakeRequest request_from(const TestDevice& sender, const TestAccount& account, ports::SocketEndpoint control,
                                         ports::SocketEndpoint data, std::shared_ptr<ControlDialer> dialer,
                                         std::shared_ptr<DataConnector> connector) {
  CertHandshakeRequest req;
  req.own_cert = sender.cert;
  req.own_signing_key = sender.key.seed.clone();
  req.own_device_key = sender.key.public_key;
  req.own_tls_fingerprint = sender.tls_fp_hex;
  req.expected_account_key = account.key.public_key;
  req.peer_control_addr = control;
  req.peer_data_addr = data;
  req.dialer = std::move(dialer);
  req.connector = std::move(connector);
  return req;
}

// Dials LAN control lines with short bounds.
class TestLanDialer final : public ControlDialer {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial(ports::SocketEndpoint addr) override {
    lan::LanControlDialer dialer(lan::LanTimeouts{.connect = std::chrono::milliseconds(2000)});
    auto line = co_await dialer.dial_control_transport(addr);
    if (!line) co_return std::unexpected(line.error());
    co_return std::shared_ptr<ports::ControlTransport>(std::move(*line));
  }
};

// Records what it was asked for and hands back the path it was given.
class RecordingConnector final : public DataConnector {
 public:
  explicit RecordingConnector(std::shared_ptr<ports::DataPath> path = nullptr) : path_(std::move(path)) {}
  Result<std::shared_ptr<ports::DataPath>> connect(std::string fp, std::string url) override {
    fingerprint = std::move(fp);
    base_url = std::move(url);
    return path_;
  }
  std::string fingerprint;
  std::string base_url;

 private:
  std::shared_ptr<ports::DataPath> path_;
};

}  // namespace qv::sessions::handshake_test
