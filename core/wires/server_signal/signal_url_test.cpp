/*
 * Checks the URL policy, the splitting of a URL into its dial target, and the byte layout of the
 * registration message. The first two are table-driven: a row holds a URL and what must come out,
 * and one parameterised body runs once per row. Error texts are compared whole, so rewording a
 * message means changing these tests too.
 */
#include "core/wires/server_signal/signal_url.h"

#include <gtest/gtest.h>

#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/wires/server_signal/server_signal_names.h"
#include "core/wires/server_signal/signal_client.h"

namespace qv::wires {
namespace {

// The outcome picks both success or failure and which of the two refusal texts is expected.
enum class UrlVerdict : std::uint8_t { Pass, Plaintext, Scheme };

struct UrlCase {
  const char* url;
  UrlVerdict verdict;
};

class SignalUrlPolicy : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SignalUrlPolicy, PassesOrRefuses) {
  const auto& c = GetParam();
  auto r = validate_signal_url(c.url);
  switch (c.verdict) {
    case UrlVerdict::Pass:
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r.has_value()) << r.error().text;
      break;
    case UrlVerdict::Plaintext:
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text,
                std::string("signal: refusing plaintext ws:// to a non-loopback host; use wss:// (") + c.url + ")");
      break;
    case UrlVerdict::Scheme:
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, std::string("signal: url scheme must be wss:// (ws:// only to loopback): ") + c.url);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalUrlPolicy,
                         ::testing::Values(UrlCase{"wss://signal.example/ws", UrlVerdict::Pass},
                                           UrlCase{"ws://localhost/ws", UrlVerdict::Pass},
                                           UrlCase{"ws://127.0.0.2:9000/ws", UrlVerdict::Pass},
                                           UrlCase{"ws://[::1]:8080/ws", UrlVerdict::Pass},
                                           UrlCase{"ws://user:pw@127.0.0.1/ws", UrlVerdict::Pass},
                                           UrlCase{"ws://signal.example/ws", UrlVerdict::Plaintext},
                                           UrlCase{"ws://10.0.0.1/ws", UrlVerdict::Plaintext},
                                           UrlCase{"ws://127.0.0.1@evil.example/ws", UrlVerdict::Plaintext},
                                           UrlCase{"ws://127.0.0.1.evil.example/ws", UrlVerdict::Plaintext},
                                           UrlCase{"http://127.0.0.1/ws", UrlVerdict::Scheme},
                                           UrlCase{"WSS://signal.example/ws", UrlVerdict::Scheme}));

// The members after url follow the order of the expectations in the test body.
struct TargetCase {
  const char* url;
  bool tls;
  const char* host;
  std::uint16_t port;
  const char* authority;
  const char* target;
};

class SignalDialTargetOf : public ::testing::TestWithParam<TargetCase> {};

TEST_P(SignalDialTargetOf, SplitsTheUrl) {
  const auto& c = GetParam();
  auto t = signal_dial_target(c.url);
  // This has to be an ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_EQ(t->tls, c.tls);
  EXPECT_EQ(t->host, c.host);
  EXPECT_EQ(t->port, c.port);
  EXPECT_EQ(t->authority, c.authority);
  EXPECT_EQ(t->target, c.target);
}

// The rows cover lower-casing, a dropped fragment, a missing path, IPv6 brackets and user info. In
// the last one the authority ends at "?", "u@" is dropped, no port leaves 80, and the target gains
// a slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalDialTargetOf,
    ::testing::Values(TargetCase{"wss://Signal.Example/ws", true, "signal.example", 443, "signal.example", "/ws"},
                      TargetCase{"wss://signal.example:8443/ws?x=1#f", true, "signal.example", 8443,
                                 "signal.example:8443", "/ws?x=1"},
                      TargetCase{"ws://127.0.0.1:9", false, "127.0.0.1", 9, "127.0.0.1:9", "/"},
                      TargetCase{"ws://[::1]:8080/ws", false, "::1", 8080, "[::1]:8080", "/ws"},
                      TargetCase{"ws://u@localhost?q", false, "localhost", 80, "localhost", "/?q"}));

TEST(SignalDialTargetOf, RefusesABadPort) {
  // 99999 parses as a number and is refused by the upper bound alone.
  auto t = signal_dial_target("ws://127.0.0.1:99999/ws");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text, "signal: bad url ws://127.0.0.1:99999/ws: port 99999");
}

TEST(SignalRegisterMessage, IsLabelAuthorityZeroByteNonce) {
  const crypto::Bytes nonce{1, 2, 3};
  auto m = ws_register_message("a:1", nonce);
  std::string want(kSignalRegisterLabel);
  want += "a:1";
  // The zero byte is pushed by itself, because appending a C string stops at its first zero.
  want.push_back('\0');
  want += "\x01\x02\x03";
  // Both sides are compared with their lengths, so bytes after the zero count too.
  EXPECT_EQ(std::string(m.begin(), m.end()), want);
}

}  // namespace
}  // namespace qv::wires
