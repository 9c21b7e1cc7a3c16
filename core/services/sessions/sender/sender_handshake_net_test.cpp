/*
 * Runs the sender's handshake over a real loopback TCP line against a scripted receiver, both as
 * coroutines on one io_context. run_handshake starts the receiver, drives the sender to its end
 * and returns its outcome together with what the receiver and the data connector recorded. The
 * handshake tests bend one step of the receiver's script, or one input of the sender, and check
 * the exact error or the agreed key. The last test drives control_recv_timeout alone, writing raw
 * bytes to the line from a plain socket.
 */
#include "core/services/sessions/sender/sender_handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "core/services/sessions/sender/handshake_test_peer_internal.h"
#include "testing/run_awaitable.h"

namespace qv::sessions {
namespace detail_sender_handshake_net_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using handshake_test::ReceiverScript;
using handshake_test::ReceiverView;
using handshake_test::TestAccount;
using handshake_test::TestDevice;

// What one run leaves behind. The view and the connector are shared handles because the receiver
// and the request hold them too while the run lasts.
struct HandshakeRun {
  // Stays in place when run_awaitable returns no value, so a run that never finished shows this
  // text rather than an empty result.
  Result<CertHandshakeOutcome> outcome = fail(ErrorKind::Internal, "did not finish");
  std::shared_ptr<ReceiverView> view = std::make_shared<ReceiverView>();
  std::shared_ptr<handshake_test::RecordingConnector> connector =
      std::make_shared<handshake_test::RecordingConnector>();
  std::uint16_t control_port = 0;
};

// The handshake, then the line closed, so the scripted receiver ends too.
asio::awaitable<Result<CertHandshakeOutcome>> handshake_then_close(CertHandshakeRequest req) {
  auto out = co_await sender_handshake(std::move(req));
  // The outcome stays a success but its control handle is null from here on, so a test may read
  // the other fields and not the line.
  if (out) out->control.reset();
  co_return out;
}

// One handshake from `sender` to a scripted `receiver` over a loopback
// control line; the ack and probe-ack waits are shortened.
HandshakeRun run_handshake(const TestAccount& account, const TestDevice& sender, const TestDevice& receiver,
                           ReceiverScript script) {
  asio::io_context ctx;
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is built, so the
  // sender can connect even before the receiver's coroutine reaches its accept.
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  HandshakeRun run;
  run.control_port = acceptor.local_endpoint().port();
  // Spawning only queues the receiver; it runs once run_awaitable drives the context. Its
  // completion is discarded, so run.view is how a test learns what it saw.
  asio::co_spawn(ctx, handshake_test::run_receiver(acceptor, receiver, sender.key.public_key, std::move(script), run.view),
                 asio::detached);
  // The IPv6 data address makes the base URL need brackets, which the success test checks.
  CertHandshakeRequest req = handshake_test::request_from(sender, account, acceptor.local_endpoint(),
                                                           {asio::ip::make_address("::1"), 53317},
                                                           std::make_shared<handshake_test::TestLanDialer>(), run.connector);
  // Each silence case waits one of these out. They also bound every other run: a receiver that
  // took longer than 150 ms to answer would turn the expected result into the timeout's Transport
  // error.
  req.timeouts.hello_ack_wait = 150ms;
  req.timeouts.probe_ack_wait = 150ms;
  if (auto done = qv::testing::run_awaitable(ctx, handshake_then_close(std::move(req)))) run.outcome = std::move(*done);
  return run;
}

// Each end knows the two device keys as "own" and "peer", so the derivation must give one key for
// either order. Running the same two devices with and without the swap shows this whichever of
// their random keys sorts first.
TEST(SenderHandshake, BothEndsDeriveOneKeyWhicheverDeviceKeyComesFirst) {
  TestAccount account;
  TestDevice sender = account.enrol("sender");
  TestDevice receiver = account.enrol("receiver");
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "receiver derives with the keys swapped" : "receiver derives in its own order");
    ReceiverScript script;
    script.swap_device_keys = swap;
    HandshakeRun run = run_handshake(account, sender, receiver, std::move(script));
    ASSERT_TRUE(run.outcome) << run.outcome.error().text;
    ASSERT_TRUE(run.view->session_key);
    EXPECT_EQ(run.outcome->session_key, *run.view->session_key);
    EXPECT_TRUE(run.view->proof_valid);
    EXPECT_EQ(run.outcome->peer_device_id, receiver.device_id());
    // The outcome holds the id as raw bytes, the hello as lower-case hex text, so one is converted
    // before comparing.
    EXPECT_EQ(crypto::hex_lower(run.outcome->session_id), run.view->hello->session_id);
    EXPECT_EQ(run.connector->fingerprint, receiver.tls_fp_hex);
    EXPECT_EQ(run.connector->base_url, "https://[::1]:53317");
    // The hello as the receiver read it.
    const wires::SessionHello& hello = *run.view->hello;
    EXPECT_EQ(hello.compat, std::optional<std::uint32_t>(2));
    EXPECT_EQ(hello.tls_cert_fp, sender.tls_fp_hex);
    EXPECT_FALSE(hello.files || hello.tier || hello.transfer_id || hello.kex);
    auto cert = identity::decode_cert_envelope(hello.device_cert);
    ASSERT_TRUE(cert);
    EXPECT_EQ(*cert, sender.cert);
    // Rebuilds the signed bytes from the sender's public values alone. That the hello's signature
    // verifies over them shows it binds the session id, ephemeral key and TLS fingerprint
    // together.
    const auto transcript = session_bind_transcript(run.outcome->session_id, run.outcome->own_eph_pub,
                                                    decode_hex_key32(sender.tls_fp_hex).value());
    EXPECT_EQ(transcript.size(), 108u);
    EXPECT_TRUE(crypto::ed25519_verify_strict(sender.key.public_key, transcript,
                                              decode_b64url_sig64(hello.eph_sig).value()));
  }
}

// Cases follow the handshake's order: the ack's type, acceptance, certificate, fields and
// signature, then key agreement, then the probe. Each breaks one thing, so the text shows which
// check stopped it.
TEST(SenderHandshake, RefusalsEndWithTheirOwnTexts) {
  TestAccount account;
  TestAccount stranger;
  TestDevice sender = account.enrol("sender");
  TestDevice receiver = account.enrol("receiver");
  // Its certificate is well formed but issued by the second account, so only the account check can
  // refuse it.
  TestDevice foreign = stranger.enrol("foreign");
  const std::string silent = "control recv timed out waiting for peer (silent peer / stalled link)";
  struct Case {
    const char* name;
    ReceiverScript script;
    const TestDevice* answerer;
    ErrorKind kind;
    std::string text;
  };
  auto with = [](auto fn) {
    ReceiverScript s;
    fn(s);
    return s;
  };
  std::vector<Case> cases;
  cases.push_back({"not an ack", with([](ReceiverScript& s) { s.instead_of_ack = wires::ProbeAck{}; }), &receiver,
                   ErrorKind::Protocol, "expected session-ack"});
  cases.push_back({"accept false", with([](ReceiverScript& s) { s.bend_ack = [](auto& a) { a.accept = false; }; }),
                   &receiver, ErrorKind::CertInvalid, "peer rejected session (different account or cert invalid)"});
  cases.push_back({"a certificate of another account", {}, &foreign, ErrorKind::CertInvalid,
                   "cert aid does not match expected account pubkey"});
  cases.push_back({"ephPub with padding",
                   with([](ReceiverScript& s) { s.bend_ack = [](auto& a) { a.eph_pub += "="; }; }), &receiver,
                   ErrorKind::CertInvalid, "bad ack eph_pub"});
  // Drops one hex character, 64 to 63, so the text no longer gives 32 bytes.
  cases.push_back({"tlsCertFp too short",
                   with([](ReceiverScript& s) { s.bend_ack = [](auto& a) { a.tls_cert_fp.pop_back(); }; }), &receiver,
                   ErrorKind::CertInvalid, "bad ack tlsCertFp"});
  // Valid base64url, but four characters decode to 3 bytes instead of 64.
  cases.push_back({"ephSig not 64 bytes",
                   with([](ReceiverScript& s) { s.bend_ack = [](auto& a) { a.eph_sig = "AAAA"; }; }), &receiver,
                   ErrorKind::CertInvalid, "bad ack sig"});
  // Every field still decodes; only the session id under the signature differs, so an ack cannot
  // be carried over from another session.
  cases.push_back({"an ack signed for another session",
                   with([](ReceiverScript& s) { s.sign_for_session = crypto::random_array<16>(); }), &receiver,
                   ErrorKind::CertInvalid, "ack eph_sig verification failed"});
  // With a low-order point the shared secret does not depend on the sender's own secret, so no
  // session key may come from it.
  cases.push_back({"a low-order ephPub",
                   with([](ReceiverScript& s) { s.eph_override = crypto::X25519PublicKey{}; }), &receiver,
                   ErrorKind::CertInvalid, "low-order X25519 point"});
  cases.push_back({"silence after the hello", with([](ReceiverScript& s) { s.silent_after_hello = true; }),
                   &receiver, ErrorKind::Transport, silent});
  cases.push_back({"silence after the probe", with([](ReceiverScript& s) { s.silent_after_proof = true; }),
                   &receiver, ErrorKind::Transport, silent});
  cases.push_back({"probe ok false",
                   with([](ReceiverScript& s) { s.bend_probe_ack = [](auto& p) { p.ok = false; }; }), &receiver,
                   ErrorKind::Protocol, "probe rejected"});
  // Flipping the lowest bit turns '0' into '1' or 'b' into 'c', a wrong digit. 'a' and 'f' become
  // characters that are not hex, and the expected error is the same.
  cases.push_back({"a wrong ackProof",
                   with([](ReceiverScript& s) { s.bend_probe_ack = [](auto& p) { p.ack_proof[5] ^= 1; }; }), &receiver,
                   ErrorKind::Transport,
                   "probe ack failed mutual authentication (answerer did not prove key possession)"});
  cases.push_back({"an ackProof that is not hex",
                   with([](ReceiverScript& s) { s.bend_probe_ack = [](auto& p) { p.ack_proof[0] = 'z'; }; }), &receiver,
                   ErrorKind::Transport,
                   "probe ack failed mutual authentication (answerer did not prove key possession)"});
  // An empty proof must count as a wrong one, not match because there is nothing to compare.
  cases.push_back({"an empty ackProof",
                   with([](ReceiverScript& s) { s.bend_probe_ack = [](auto& p) { p.ack_proof.clear(); }; }),
                   &receiver, ErrorKind::Transport,
                   "probe ack failed mutual authentication (answerer did not prove key possession)"});
  // The reference is not const because each script is moved into its run; a case can be run once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeRun run = run_handshake(account, sender, *c.answerer, std::move(c.script));
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error(), QvError(c.kind, c.text));
    EXPECT_TRUE(run.connector->base_url.empty());  // no data handle for a failed handshake
  }
}

// The proof is hex text, so a peer that writes its digits in upper case has still proved the same
// bytes.
TEST(SenderHandshake, UpperCaseAckProofIsAccepted) {
  TestAccount account;
  TestDevice sender = account.enrol("sender");
  TestDevice receiver = account.enrol("receiver");
  ReceiverScript script;
  script.bend_probe_ack = [](wires::ProbeAck& p) {
    for (char& ch : p.ack_proof) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  };
  HandshakeRun run = run_handshake(account, sender, receiver, std::move(script));
  EXPECT_TRUE(run.outcome) << run.outcome.error().text;
}

TEST(SenderHandshake, OwnFingerprintMustBe32Bytes) {
  TestAccount account;
  TestDevice sender = account.enrol("sender");
  // 62 hex characters are 31 bytes, one short.
  sender.tls_fp_hex.resize(62);
  TestDevice receiver = account.enrol("receiver");
  HandshakeRun run = run_handshake(account, sender, receiver, {});
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error(), QvError(ErrorKind::Internal, "our tlsCertFp not 32 bytes"));
  EXPECT_FALSE(run.view->hello);  // nothing was sent
}

// A receive that loses to the timer must not take the bytes it has read with it; otherwise the
// next receive would start in the middle of a message.
TEST(ControlRecvTimeout, ALostRaceMidLineLeavesTheLineWhole) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  handshake_test::TestLanDialer dialer;
  // The system completes the connection into the listen queue, so the dial can finish before
  // accept is called below.
  auto dialed = qv::testing::run_awaitable(ctx, dialer.dial(acceptor.local_endpoint()));
  ASSERT_TRUE(dialed && *dialed);
  std::shared_ptr<ports::ControlTransport> line = std::move(**dialed);
  asio::ip::tcp::socket peer(ctx);
  acceptor.accept(peer);
  const std::string whole = R"({"type":"cancel","sessionId":")" + std::string(32, 'a') + "\"}\n";
  // The first 20 of 65 bytes end inside the second key, at {"type":"cancel","se, with no newline,
  // so no message is complete yet.
  asio::write(peer, asio::buffer(whole.data(), 20));
  auto first = qv::testing::run_awaitable(ctx, control_recv_timeout(*line, 30ms));
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error(), QvError(ErrorKind::Transport,
                                    "control recv timed out waiting for peer (silent peer / stalled link)"));
  asio::write(peer, asio::buffer(whole.data() + 20, whole.size() - 20));
  // Five seconds is only an upper limit. The remaining 45 bytes are already written, and the
  // message parses only if the first 20 were kept.
  auto second = qv::testing::run_awaitable(ctx, control_recv_timeout(*line, 5s));
  ASSERT_TRUE(second && *second) << (second ? second->error().text : "did not finish");
  ASSERT_TRUE(std::holds_alternative<wires::Cancel>(**second));
  EXPECT_EQ(std::get<wires::Cancel>(**second).session_id, std::string(32, 'a'));
}

}  // namespace detail_sender_handshake_net_test
}  // namespace qv::sessions
