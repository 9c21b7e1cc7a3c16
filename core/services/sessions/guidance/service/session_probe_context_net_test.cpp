/*
 * Plays a receiver on loopback and checks that a probe confirms it only when both ends hold the
 * same session key. The answering coroutine and the probe share one io_context, which the test
 * drives by hand until the probe's result appears. The receiver derives its probe key from its own
 * session key, so a wrong key shows up as a proof that does not match.
 */
#include "core/services/sessions/guidance/service/session_probe_context.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/domain/crypto/hex.h"
#include "testing/run_awaitable.h"
#include "testing/tcp_line_transport.h"

namespace qv::sessions::guidance {
namespace detail_session_probe_context_test {

namespace ip = boost::asio::ip;

// Equal fills give equal keys: a receiver filled with 7 matches the sender's 7, one filled with 9
// does not.
crypto::SecretBytes key_of(std::uint8_t fill) {
  crypto::SecretBytes k(32);
  for (auto& b : k.mutable_view()) b = fill;
  return k;
}

// Answers one probe-proof as a receiver that knows the session under `key`
// would: ok only when the proof checks out.
boost::asio::awaitable<void> answer_one_probe(ip::tcp::acceptor* acceptor, const crypto::SecretBytes* key) {
  auto sock = co_await acceptor->async_accept(boost::asio::use_awaitable);
  testing::TcpLineTransport line(std::move(sock));
  auto first = co_await line.recv();
  // A failed receive or any other kind of message ends the exchange without a reply.
  if (!first || !std::holds_alternative<wires::ProbeProof>(*first)) co_return;
  const auto& proof = std::get<wires::ProbeProof>(*first);
  const auto session_id = decode_hex_id16(proof.session_id);
  const auto nonce = crypto::hex_decode_array<16>(proof.nonce);
  crypto::SecretBytes probe_key = derive_probe_key(key->key());
  wires::ProbeAck ack;
  ack.session_id = proof.session_id;
  // An id or nonce that is not valid hex leaves the ack's proof unset, but the ack is still sent.
  if (session_id && nonce) {
    // Recomputes the proof from this side's key and compares hex texts; the ack proof is filled in
    // even when they differ.
    ack.ok = crypto::hex_lower(probe_proof(probe_key.key(), *nonce)) == proof.proof;
    ack.ack_proof = crypto::hex_lower(probe_ack_proof(probe_key.key(), *session_id, *nonce));
  }
  wires::ControlMessage reply = ack;
  (void)co_await line.send(std::move(reply));
  (void)co_await line.recv();  // until the prober drops the line
}

// A receiver on loopback serving both passes of the probe.
boost::asio::awaitable<void> answer_probe(ip::tcp::acceptor* acceptor, crypto::SecretBytes key) {
  // The key is a by-value parameter and lives in this coroutine's frame, so the pointer holds
  // through both passes.
  for (int pass = 0; pass < 2; ++pass) co_await answer_one_probe(acceptor, &key);
}

TEST(SessionProbeContext, ConfirmsOnlyAReceiverThatKnowsTheSession) {
  struct Case {
    const char* name;
    std::uint8_t receiver_key;
    bool confirms;
  };
  for (const Case c : {Case{"the receiver holds the session key", 7, true},
                       Case{"a session the receiver does not know", 9, false}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(io, answer_probe(&acceptor, key_of(c.receiver_key)), boost::asio::detached);
    SessionId session{};
    session.fill(0x42);
    const crypto::SecretBytes sender_key = key_of(7);
    auto ctx = session_probe_context(session, sender_key, SessionTimeouts{});
    std::vector<wires::Candidate> candidates{{"lan-host", "127.0.0.1:" + std::to_string(port)}};
    std::optional<Result<nearby::ConfirmedPath>> got;
    testing::spawn_awaitable(io, nearby::probe_path_candidates(candidates, ctx), got);
    // Stops as soon as a result arrives, and after at most 1000 * 10 ms = 10 s of waiting.
    for (int i = 0; i < 1000 && !got; ++i) io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(got);
    if (c.confirms) {
      ASSERT_TRUE(*got) << got->error().text;
      // The port is the context's default data port, not the one the acceptor was given.
      EXPECT_EQ(nearby::candidate_addr_text((*got)->data_addr), "127.0.0.1:53317");
    } else {
      ASSERT_FALSE(*got);
    }
  }
}

}  // namespace detail_session_probe_context_test
}  // namespace qv::sessions::guidance
