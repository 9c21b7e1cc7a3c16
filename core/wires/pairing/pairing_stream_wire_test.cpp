/*
 * Drives the stream wire over an in-memory stream fed with chosen chunks, running each coroutine
 * to its end on a local io_context. The receive tests cover line endings, the size limit, closed
 * streams and the pending line; the send test compares the written bytes and then makes writes
 * fail. A last test checks that a quick hello proof matches just the key and texts it was made
 * from.
 */
#include "core/wires/pairing/pairing_stream_wire.h"

#include <cstring>
#include <deque>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/wires/pairing/pairing_line_codec.h"
#include "core/wires/pairing/quick_hello_proof.h"
#include "core/domain/crypto/base64.h"
#include "testing/chunk_raw_stream.h"
#include "testing/run_awaitable.h"

namespace qv::wires::pairing {
namespace detail_pairing_stream_wire_test {

namespace asio = boost::asio;

using ChunkStream = ::qv::testing::ChunkRawStream;

// Spelled exactly as the encoder writes an abort with version 1, id "p" and reason "cancel", so it
// serves both as input and as the expected output of a send.
const std::string kAbortLine = R"({"type":"nearby-pair-abort","v":1,"pairingId":"p","reason":"cancel"})";

// A valid abort line padded (inside its reason) to exactly `size` bytes.
std::string abort_line_of(std::size_t size) {
  // The fixed parts take 60 and 2 bytes, so a size of 65,536 gets 65,474 filler letters. A size
  // below 62 would wrap the unsigned subtraction.
  const std::string head = R"({"type":"nearby-pair-abort","v":1,"pairingId":"p","reason":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'r') + tail;
}

// The result has two layers: the outer one is empty when the coroutine did not finish, which is
// reported as Internal so that it cannot pass for an error of the wire itself.
PairingResult<NearbyPairingMessage> recv_from(std::deque<std::string> chunks, std::optional<std::string> pending = {}) {
  asio::io_context io;
  PairingStreamWire wire(std::make_unique<ChunkStream>(io.get_executor(), std::move(chunks)), std::move(pending));
  auto r = ::qv::testing::run_awaitable(io, wire.recv());
  if (!r) return pairing_fail(PairingErrorKind::Internal, "did not finish");
  return std::move(*r);
}

TEST(PairingStreamWire, ReadsLinesByTheirBounds) {
  struct Case {
    const char* what;
    std::deque<std::string> chunks;
    std::optional<PairingErrorKind> error;
    std::string text;
  };
  // A case without an error kind must yield an abort message. The long lines exceed the 8,192-byte
  // read buffer, so they also check that the partial line is carried over several reads. In the
  // last case the carriage return is not directly before the line feed, so it stays in the line
  // and reaches the codec.
  const Case cases[] = {
      {"lf", {kAbortLine + "\n"}, std::nullopt, ""},
      {"crlf reads as lf", {kAbortLine + "\r\n"}, std::nullopt, ""},
      {"split over reads", {kAbortLine.substr(0, 10), kAbortLine.substr(10) + "\n"}, std::nullopt, ""},
      {"65536 bytes pass", {abort_line_of(kPairingLineLimit) + "\n"}, std::nullopt, ""},
      {"65537 bytes fail", {abort_line_of(kPairingLineLimit + 1) + "\n"}, PairingErrorKind::LineTooLong,
       "nearby-pair line too long"},
      {"half a line then close", {kAbortLine.substr(0, 20)}, PairingErrorKind::Transport,
       "nearby-pair stream closed by peer"},
      {"nothing then close", {}, PairingErrorKind::Transport, "nearby-pair stream closed by peer"},
      {"not utf-8", {"\xff\xfe\n"}, PairingErrorKind::Decode, "nearby-pair line not utf-8: invalid utf-8 sequence"},
      {"cr inside", {"{\r}\n"}, PairingErrorKind::Decode, "nearby-pairing line must not contain a newline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = recv_from(c.chunks);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_TRUE(std::holds_alternative<NearbyPairAbort>(*r));
    } else {
      // Stops the test here on an unexpected success, since error() must not be called on a result
      // that holds a value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

TEST(PairingStreamWire, PendingLineComesFirstThenTheStream) {
  asio::io_context io;
  const std::string confirm = R"({"type":"nearby-pair-confirm","v":1,"pairingId":"p","sasOk":true})";
  // The pending line and the stream hold different message types, so the type received shows which
  // source was read.
  PairingStreamWire wire(std::make_unique<ChunkStream>(io.get_executor(), std::deque<std::string>{kAbortLine + "\n"}),
                         confirm);
  auto first = ::qv::testing::run_awaitable(io, wire.recv());
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(std::holds_alternative<NearbyPairConfirm>(**first));
  auto second = ::qv::testing::run_awaitable(io, wire.recv());
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::holds_alternative<NearbyPairAbort>(**second));
}

// Only the stream's line feed may follow a carriage return: a pending line
// arrives without one, so a carriage return at its end is refused.
TEST(PairingStreamWire, APendingLineEndingInACarriageReturnIsRefused) {
  const std::string confirm = R"({"type":"nearby-pair-confirm","v":1,"pairingId":"p","sasOk":true})";
  // The same text and carriage return arrive twice: as a pending line they are refused, while from
  // the stream, with a line feed after them, they are accepted.
  auto r = recv_from({}, confirm + "\r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "nearby-pairing line must not contain a newline");
  EXPECT_TRUE(recv_from({confirm + "\r\n"}));
}

// Returns a value so that the caller can tell a finished send from one that did not finish, as
// send_best_effort itself yields nothing.
asio::awaitable<bool> best_effort_returns(PairingStreamWire& wire) {
  // A named message: GCC 12 destroys a temporary of a co_await expression twice.
  const NearbyPairingMessage m = NearbyPairAbort{1, "p", "cancel"};
  co_await wire.send_best_effort(m);
  co_return true;
}

TEST(PairingStreamWire, SendWritesOneLineAndBestEffortSwallowsErrors) {
  asio::io_context io;
  auto stream = std::make_unique<ChunkStream>(io.get_executor(), std::deque<std::string>{});
  // The wire takes ownership of the stream, so this pointer is valid just as long as the wire
  // lives.
  auto* raw = stream.get();
  PairingStreamWire wire(std::move(stream), std::nullopt);
  auto sent = ::qv::testing::run_awaitable(io, wire.send(NearbyPairAbort{1, "p", "cancel"}));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(*raw->written, kAbortLine + "\n");

  raw->fail_writes = true;
  auto failed = ::qv::testing::run_awaitable(io, wire.send(NearbyPairAbort{1, "p", "cancel"}));
  // The outer check says the coroutine finished, the next one that the send itself failed.
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().text, "nearby-pair send: connection reset");
  // Writes still fail here, so finishing with true shows that the error was swallowed.
  auto best = ::qv::testing::run_awaitable(io, best_effort_returns(wire));
  EXPECT_TRUE(best.value_or(false));
}

TEST(QuickHelloProof, MatchesOnlyItsOwnTexts) {
  std::array<std::uint8_t, kHelloProofKeySize> key{};
  key[0] = 7;
  // The proof is compared in its base64url text form. Each check below changes one input: the
  // mode, the pairing id, one key byte, or the proof text itself.
  const auto proof = crypto::base64url_encode(quick_share_hello_proof(key, "pid", "eph", "quick-send"));
  EXPECT_TRUE(hello_proof_matches(key, "pid", "eph", "quick-send", proof));
  EXPECT_FALSE(hello_proof_matches(key, "pid", "eph", "qr", proof));
  EXPECT_FALSE(hello_proof_matches(key, "pie", "eph", "quick-send", proof));
  auto other = key;
  other[15] = 1;
  EXPECT_FALSE(hello_proof_matches(other, "pid", "eph", "quick-send", proof));
  // Neither a proof cut to 42 characters nor one with a padding sign added may match.
  EXPECT_FALSE(hello_proof_matches(key, "pid", "eph", "quick-send", proof.substr(0, 42)));
  EXPECT_FALSE(hello_proof_matches(key, "pid", "eph", "quick-send", proof + "="));
  // The separators keep ("ab","c") apart from ("a","bc").
  EXPECT_NE(quick_share_hello_proof(key, "ab", "c", "qr"), quick_share_hello_proof(key, "a", "bc", "qr"));
}

}  // namespace detail_pairing_stream_wire_test
}  // namespace qv::wires::pairing
