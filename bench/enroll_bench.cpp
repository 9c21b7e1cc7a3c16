// Adding a device over loopback TCP, from the joiner's hello to its ack with
// the inviter's approval given the moment the words show, against the bare
// work it is made of in the same loop: the key pairs, agreements, key
// derivations, digests, seals and the certificate's signature and check,
// plus a TCP ping-pong of the same five lines on a fresh connection. The
// counter enroll_vs_bare is the ratio (the aim is at most 1.5).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/enroll_bare_crypto.h"
#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/cert/device_cert.h"
#include "core/services/enroll/credential_envelope.h"
#include "core/services/enroll/lan_enroll.h"
#include "core/services/enroll/offer_task.h"

namespace qv::enroll::detail_enroll_bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

identity::SignedCertBody device_cert(const crypto::Ed25519KeyPair& account, const crypto::Ed25519PublicKey& device) {
  identity::CertBody b;
  b.aid = account.public_key;
  b.did = device;
  b.name = "desk";
  b.type = "desktop";
  b.enrolled = 1'700'000'000'000;
  return identity::sign_device_cert(b, account.seed.key());
}

// The inviter's account and its one device, made once.
struct Account {
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  crypto::Sha256Digest account_id = crypto::sha256_digest(account.public_key);
  identity::SignedCertBody cert = device_cert(account, device.public_key);
};

// The inviter's user: approves the words the moment they show.
struct Approving final : EnrollListener {
  explicit Approving(ApprovalCell& cell) : approval(cell) {}
  ApprovalCell& approval;
  void on_sas_ready(const std::string&, const std::vector<std::string>& w) override { approval.submit(w); }
  void on_enrollment_completed(const std::string&, const identity::SignedCertBody&) override {}
  void on_enrollment_failed(const std::string&, const QvError&) override {}
  void on_enrollment_aborted(const std::string&, const std::string&) override {}
  void on_enrollment_invite(const std::string&, const std::string&, const std::string&, const std::string&) override {}
};

struct Quiet final : EnrollListener {
  void on_sas_ready(const std::string&, const std::vector<std::string>&) override {}
  void on_enrollment_completed(const std::string&, const identity::SignedCertBody&) override {}
  void on_enrollment_failed(const std::string&, const QvError&) override {}
  void on_enrollment_aborted(const std::string&, const std::string&) override {}
  void on_enrollment_invite(const std::string&, const std::string&, const std::string&, const std::string&) override {}
};

void run_until(asio::io_context& io, const std::function<bool()>& done) {
  io.restart();
  while (!done()) io.run_one();
}

// One whole enrollment: false when it did not complete.
bool enroll_once(asio::io_context& io, const Account& a) {
  auto acceptor = bind_offer_acceptor(io.get_executor(), tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  if (!acceptor) return false;
  OfferSession session = new_offer_session(a.device.public_key, a.account.seed.key(), a.account.public_key, a.account_id);
  session.roster = {a.cert};
  const AddDeviceUrl offer{ports::SocketAddr{"127.0.0.1", (*acceptor)->port()}, session.enroll_id, session.eph_pub,
                           session.device_pub};
  OfferSessionCell cell{"offer cell lock"};
  cell.with([&](auto& c) { c = std::move(session); });
  ApprovalCell approval;
  std::atomic<bool> stop{false};
  Approving inviter(approval);
  bool offer_ended = false;
  asio::co_spawn(io, run_offer_task(OfferTask{**acceptor, cell, approval, stop, inviter, nullptr}),
                 [&](std::exception_ptr) { offer_ended = true; });
  const EnrollIdentity identity = fresh_enroll_identity();
  Quiet joiner;
  std::optional<bool> joined;
  StreamJoin j{offer,
               identity,
               joiner,
               std::make_shared<JoinAbort>(),
               [](const EnrollCredentialEnvelope& e) -> asio::awaitable<Result<identity::SignedCertBody>> { co_return e.cert; },
               tcp_enroll_dial(),
               system_wait_clock(),
               EnrollTimings{}};
  asio::co_spawn(io, run_stream_join(std::move(j)),
                 [&](std::exception_ptr e, Result<JoinOutcome> r) { joined = !e && r.has_value(); });
  run_until(io, [&] { return joined.has_value() && offer_ended; });
  return *joined;
}

// The five lines of one exchange, as the real one writes them (the sizes
// are what matters: the hex fields have fixed lengths, the envelope the
// real writer's length for a one-device roster).
struct Lines {
  std::string hello, sas, confirm, credential, ack;
  std::size_t envelope_plaintext = 0;
  crypto::Bytes cert_body;
};

Lines exchange_lines(const Account& a) {
  const std::string id(32, 'a'), key(64, 'b');
  Lines l;
  l.hello = *encode_enroll_line(EnrollHello{id, key, key, key, "desktop", "desktop", key}) + "\n";
  l.sas = *encode_enroll_line(EnrollSas{id, {"abandon", "ability", "absorb", "abstract", "absurd", "abuse"}}) + "\n";
  l.confirm = *encode_enroll_line(EnrollConfirm{id, true, std::string(40, 'c')}) + "\n";
  identity::CertBody b;
  b.aid = a.account.public_key;
  b.did = a.device.public_key;
  b.name = "desktop";
  b.type = "desktop";
  b.enrolled = 1'700'000'000'000;
  l.cert_body = identity::encode_cert_body(b);
  EnrollCredentialEnvelope e;
  e.aid = a.account.public_key;
  e.acct = a.account_id;
  e.cert = identity::sign_device_cert(b, a.account.seed.key());
  e.seed = a.account.seed.clone();
  e.roster = {a.cert};
  l.envelope_plaintext = write_credential_envelope(e)->size();
  const std::size_t sealed = l.envelope_plaintext + 16;
  l.credential = *encode_enroll_line(EnrollCredential{id, std::string(2 * sealed, 'd')}) + "\n";
  EnrollAck ack{id, true, crypto::hex_lower(l.cert_body), std::string(128, 'e')};
  l.ack = *encode_enroll_line(ack) + "\n";
  return l;
}

asio::awaitable<void> send_then_read(tcp::socket& s, asio::streambuf& in, const std::string& out) {
  co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
  co_await asio::async_read_until(s, in, '\n', asio::use_awaitable);
  in.consume(in.size());
}

// The five lines over a fresh loopback connection, each written after the
// previous one was read, as the exchange does.
void ping_pong(asio::io_context& io, const Lines& l) {
  tcp::acceptor acceptor(io, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket inviter(io), joiner(io);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        inviter = co_await acceptor.async_accept(asio::use_awaitable);
        asio::streambuf in;
        co_await asio::async_read_until(inviter, in, '\n', asio::use_awaitable);  // hello
        in.consume(in.size());
        auto a = send_then_read(inviter, in, l.sas);  // then the confirm
        co_await std::move(a);
        auto b = send_then_read(inviter, in, l.credential);  // then the ack
        co_await std::move(b);
      },
      [&](std::exception_ptr) { done = true; });
  bool joined = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await joiner.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        asio::streambuf in;
        auto a = send_then_read(joiner, in, l.hello);  // then the words
        co_await std::move(a);
        auto b = send_then_read(joiner, in, l.confirm);  // then the credential
        co_await std::move(b);
        co_await asio::async_write(joiner, asio::buffer(l.ack), asio::use_awaitable);
      },
      [&](std::exception_ptr) { joined = true; });
  run_until(io, [&] { return done && joined; });
}

void BM_EnrollOverLoopback(benchmark::State& state) {
  asio::io_context io;
  const Account a;
  const Lines lines = exchange_lines(a);
  Clock::duration ours{}, crypto{}, wire{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!enroll_once(io, a)) {
      state.SkipWithError("the enrollment did not complete");
      return;
    }
    const auto t1 = Clock::now();
    qv::bench::bare_enroll_crypto(a.account, lines.cert_body, lines.envelope_plaintext);
    const auto t2 = Clock::now();
    ping_pong(io, lines);
    ours += t1 - t0;
    crypto += t2 - t1;
    wire += Clock::now() - t2;
  }
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["enroll_vs_bare"] = us(ours) / (us(crypto) + us(wire));
  // The reference's two parts, per enrollment.
  state.counters["bare_crypto_us"] = us(crypto);
  state.counters["ping_pong_us"] = us(wire);
}
BENCHMARK(BM_EnrollOverLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace qv::enroll::detail_enroll_bench
