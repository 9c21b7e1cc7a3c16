#include "core/services/enroll/enroll_link_wire.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/wires/control/control_codec.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"

namespace qv::enroll {
namespace detail_enroll_link_wire_test {

namespace asio = boost::asio;
using ::qv::testing::FakeControlTransport;

const std::string kId(32, 'a');

// The envelope length at which the credential's link-enroll message is
// exactly `bytes` long on the wire.
std::size_t envelope_length_for(std::size_t bytes) {
  const auto line = encode_enroll_line(EnrollCredential{kId, ""});
  const auto base = wires::encode_control_line(wires::LinkEnroll{std::string(32, '0'), *line});
  return bytes - base->size();
}

struct LinkFixture {
  asio::io_context io;
  std::shared_ptr<FakeControlTransport> link = std::make_shared<FakeControlTransport>();
  EnrollLinkWire wire{link, crypto::ByteArray<16>{}};
};

TEST(EnrollLinkWire, SendsUpToTheLinkEnrollCapAndRefusesOneByteMore) {
  struct Case {
    std::size_t bytes;
    std::optional<QvError> error;
  };
  const Case cases[] = {
      {48128, std::nullopt},
      {48129, QvError(ErrorKind::Transport, "link-enroll enroll-credential: 48129 bytes exceeds 48128")},
  };
  for (const auto& c : cases) {
    LinkFixture f;
    const EnrollCredential cred{kId, std::string(envelope_length_for(c.bytes), 'a')};
    auto sent = ::qv::testing::run_awaitable(f.io, send_enroll_line_over_link(f.wire, cred));
    ASSERT_TRUE(sent.has_value());
    if (!c.error) {
      ASSERT_TRUE(sent->has_value()) << sent->error().text;
      const auto sent_messages = f.link->sent();
      ASSERT_EQ(sent_messages.size(), 1u);
      const auto& le = std::get<wires::LinkEnroll>(sent_messages[0]);
      EXPECT_EQ(le.session_id, std::string(32, '0'));
      EXPECT_EQ(wires::encode_control_line(sent_messages[0])->size(), c.bytes);
      EXPECT_EQ(decode_enroll_line(le.line).value(), EnrollWireMessage(cred));
    } else {
      EXPECT_EQ(sent->error(), *c.error);
      EXPECT_TRUE(f.link->sent().empty());
    }
  }
}

TEST(EnrollLinkWire, ReceivesTheNextLinkEnrollAndSkipsOtherMessages) {
  LinkFixture f;
  const std::string abort_line = *encode_enroll_line(EnrollAbort{kId, "cancelled"});
  f.link->push(wires::ControlMessage(wires::SessionHello{}));
  f.link->push(wires::ControlMessage(wires::LinkEnroll{"another lane", abort_line}));
  f.link->push(wires::ControlMessage(wires::LinkEnroll{kId, "{\"type\":"}));
  f.link->push(wires::ControlMessage(wires::LinkEnroll{kId, "{\"type\":\"enroll-abort\"}"}));
  f.link->push(std::unexpected(QvError(ErrorKind::ControlLinkLost, "link gone")));
  auto first = ::qv::testing::run_awaitable(f.io, receive_link_enroll(f.wire));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, EnrollWireMessage(EnrollAbort{kId, "cancelled"}));
  const QvError expected[] = {QvError(ErrorKind::Protocol, "enroll decode failed (Eof)"),
                              QvError(ErrorKind::Protocol, "enroll decode failed (Data)"),
                              QvError(ErrorKind::ControlLinkLost, "link gone")};
  for (const auto& e : expected) {
    auto next = ::qv::testing::run_awaitable(f.io, receive_link_enroll(f.wire));
    ASSERT_TRUE(next.has_value() && !next->has_value());
    EXPECT_EQ(next->error(), e);
  }
}

TEST(EnrollLinkWire, TheFailureWatchLeavesAMessageForTheNextReceive) {
  using namespace asio::experimental::awaitable_operators;
  LinkFixture f;
  f.link->push(wires::ControlMessage(wires::LinkEnroll{kId, *encode_enroll_line(EnrollInviteChallenge{"n"})}));
  // The watch sees a live link: it is still waiting when the other event wins.
  auto raced = ::qv::testing::run_awaitable(f.io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer other(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    auto r = co_await (wait_link_failed(f.wire) || other.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }());
  ASSERT_TRUE(raced.has_value());
  EXPECT_FALSE(*raced);
  auto m = ::qv::testing::run_awaitable(f.io, receive_link_enroll(f.wire));
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ(**m, EnrollWireMessage(EnrollInviteChallenge{"n"}));
  // A failed receive ends the watch, and stays for the next receive to report.
  f.link->push(std::unexpected(QvError(ErrorKind::ControlLinkLost, "link gone")));
  auto ended = ::qv::testing::run_awaitable(f.io, [&]() -> asio::awaitable<bool> {
    co_await wait_link_failed(f.wire);
    co_return true;
  }());
  EXPECT_EQ(ended, std::optional<bool>(true));
  auto after = ::qv::testing::run_awaitable(f.io, receive_link_enroll(f.wire));
  ASSERT_TRUE(after.has_value() && !after->has_value());
  EXPECT_EQ(after->error().kind, ErrorKind::ControlLinkLost);
}

}  // namespace detail_enroll_link_wire_test
}  // namespace qv::enroll
