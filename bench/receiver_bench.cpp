// Cost on the receive side of one certificate session-hello's admission
// (certificate and signature checks, key agreement, the signed ack, arming
// and a control loop that ends at once) and of one FileAdvanced through the
// receive sink (rate window and progress report). The references, measured in
// the same run, are one Ed25519 signature check and one SHA-256 of 64 bytes.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/receiver/receive_sink.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"

namespace {

using namespace qv;
using namespace qv::sessions;

// Ignores what it is told, so that neither the admission bench nor the sink bench pays for a
// listener's work. It keeps no state, which lets one instance serve all the iterations of a run.
class QuietListener final : public ReceiveListener {
 public:
  void on_incoming_session(IncomingSession) override {}
  // Marks the computed rate as used; otherwise the compiler could drop the arithmetic that the
  // sink bench is there to time.
  void on_incoming_progress(TransferProgress p) override { benchmark::DoNotOptimize(p.bytes_per_sec); }
  void on_incoming_file_completed(std::string, std::string, std::string) override {}
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_incoming_session_failed(std::string, QvError) override {}
  void on_transfer_cancelled(std::string, bool) override {}
};

// A data plane without storage: keys, owners and sinks handed to it are dropped. The timings that
// use it therefore hold no data-plane bookkeeping.
class IdleDataPlane final : public ReceiveDataPlane {
 public:
  void register_session(const transfer::SessionIdBytes&, const crypto::ByteArray<32>&) override {}
  void set_transfer_key(const transfer::SessionIdBytes&, crypto::KeyView) override {}
  void set_session_owner(const transfer::SessionIdBytes&, std::string) override {}
  void set_event_sink(const transfer::SessionIdBytes&, std::shared_ptr<ports::UploadSink>) override {}
  // Answers none even after set_transfer_key, because the setter keeps nothing; committed_offsets
  // does likewise after a registration.
  std::optional<crypto::SecretBytes> transfer_key(const transfer::SessionIdBytes&) const override { return std::nullopt; }
  std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes&,
                                                              const transfer::FileId&) const override {
    return std::nullopt;
  }
  void end_session(const transfer::SessionIdBytes&) override {}
  void end_session_keeping_partials(const transfer::SessionIdBytes&) override {}
};

// One account and two of its devices, with key pairs drawn anew for each instance. A hello is
// admissible here because both device certificates come from the same account key.
struct Keys {
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair sender = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair receiver = crypto::generate_ed25519_keypair();
  // Signs with the account's seed, not the device's own, so the result checks against
  // account.public_key, the key the admission context is given. The device contributes its public
  // key alone.
  identity::SignedCertBody cert_of(const crypto::Ed25519KeyPair& d) const {
    return identity::sign_device_cert({1, account.public_key, d.public_key, "Bench", "desktop", 1}, account.seed.key());
  }
};

// Builds a hello whose signature matches what it carries. The signature covers the raw session id,
// ephemeral key and fingerprint, while the message holds the same three as text; change one side
// and the other must follow. The signing key has to be the one certified in `cert`, which is the
// sender's. A fresh id and ephemeral key each time make every hello a new session.
wires::SessionHello bench_hello(const Keys& k, const identity::SignedCertBody& cert) {
  SessionId sid;
  crypto::random_bytes(sid);
  auto eph = crypto::generate_x25519_keypair();
  TlsFingerprint fp;
  // A fixed fill is enough, since the bench opens no TLS connection; the hello then carries the
  // hex text "0101...".
  fp.fill(1);
  wires::SessionHello h;
  h.session_id = crypto::hex_lower(sid);
  h.device_cert = identity::encode_cert_envelope(cert);
  h.eph_pub = crypto::base64url_encode(eph.public_key);
  h.tls_cert_fp = crypto::hex_lower(fp);
  h.eph_sig = crypto::base64url_encode(
      crypto::ed25519_sign(session_bind_transcript(sid, eph.public_key, fp), k.sender.seed.key()));
  return h;
}

// Times the strict check alone: key pair, message and signature are made before the loop.
void BM_Reference_Ed25519Verify(benchmark::State& state) {
  Keys k;
  const std::string msg(108, 'x');
  const auto sig = crypto::ed25519_sign(crypto::as_bytes(msg), k.sender.seed.key());
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_verify_strict(k.sender.public_key, crypto::as_bytes(msg), sig));
}
BENCHMARK(BM_Reference_Ed25519Verify)->Unit(benchmark::kMicrosecond);

// Times whole admissions against one context built up front. The registries are shared by all
// iterations, so each admission meets whatever the earlier ones left there; distinct session ids
// keep the hellos apart.
void BM_CertificateHelloAdmission(benchmark::State& state) {
  Keys k;
  const auto sender_cert = k.cert_of(k.sender);
  auto ctx = std::make_shared<AdmissionContext>();
  ctx->account_id = std::string(64, 'a');
  ctx->own_cert = k.cert_of(k.receiver);
  ctx->own_tls_fingerprint = std::string(64, 'e');
  ctx->account_public_key = k.account.public_key;
  // The seed is cloned, so the context owns its own copy and `k` stays whole for signing the
  // hellos in the loop.
  ctx->own_signing_key = k.receiver.seed.clone();
  ctx->own_device_public_key = k.receiver.public_key;
  ctx->revoked = std::make_shared<RevokedDevices>();
  ctx->registries = std::make_shared<ReceiverRegistries>();
  ctx->data = std::make_shared<IdleDataPlane>();
  ctx->listener = std::make_shared<QuietListener>();
  boost::asio::io_context io;
  for (auto _ : state) {
    // Building the hello draws a key pair and makes a signature, work of the sending side, so the
    // clock stands still for it.
    state.PauseTiming();
    auto line = std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.lan = true});
    // The order matters: the hello is the first thing read, and the queued transport failure then
    // ends the control loop. Without that second entry the loop would have no scripted end.
    line->push(wires::ControlMessage(bench_hello(k, sender_cert)));
    line->push(fail(ErrorKind::Transport, "closed"));
    state.ResumeTiming();
    auto r = qv::testing::run_awaitable(io, admit_incoming_hello(ctx, line));
    // Two things are checked: that admission returned no error, and that the value it returned is
    // not empty.
    if (!r || !*r) state.SkipWithError("admission failed");
  }
}
BENCHMARK(BM_CertificateHelloAdmission)->Unit(benchmark::kMicrosecond);

void BM_Reference_Sha256Of64Bytes(benchmark::State& state) {
  const std::string block(64, 'b');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256_digest(crypto::as_bytes(block)));
}
BENCHMARK(BM_Reference_Sha256Of64Bytes)->Unit(benchmark::kMicrosecond);

// Feeds one sink a run of events that look like a growing file, each one block further than the
// last. The listener drops the progress, so the figure is the sink's and the record's own work.
void BM_SinkFileAdvanced(benchmark::State& state) {
  transfer::SessionIdBytes sid{};
  auto record = std::make_shared<ReceiveSessionRecord>("/nowhere", sid, std::make_shared<QuietListener>());
  auto sink = std::make_shared<ReceiveSink>(record, nullptr, nullptr);
  ports::UploadProgress p;
  p.file_id.fill(3);
  // The size is filed under the hex form of the id that the events carry. At 4 MiB an event, a
  // size of 1 TiB takes 262,144 events to reach.
  record->set_file_size(crypto::hex_lower(p.file_id), std::uint64_t(1) << 40);
  for (auto _ : state) {
    p.offsets.committed_offset += 4'194'304;
    // The sealed offset grows by 20 bytes more than the plain one per block: after three events
    // they stand at 12,582,972 and 12,582,912, with the block index at 3.
    p.offsets.committed_sealed_offset += 4'194'324;
    ++p.offsets.committed_block_index;
    sink->on_event(p);
  }
}
BENCHMARK(BM_SinkFileAdvanced)->Unit(benchmark::kMicrosecond);

}  // namespace
