/*
 * Checks both base URL functions with tables of literal inputs, one test for the derivation and
 * one for the scheme policy. Refusals are compared as whole errors, kind and text together, so
 * rewording a message in the implementation fails these tests. The functions are pure, so rows
 * need no set-up and their order is free.
 */
#include "core/wires/server_api/api_base_url.h"

#include <gtest/gtest.h>

namespace qv::wires {
namespace {

TEST(ApiBaseUrl, FromTheSignallingUrl) {
  struct Case {
    std::string_view signal;
    std::string_view base;
  };
  // The rows end the authority at each of "/", "?" and "#", and keep ports and IPv6 brackets. The
  // last two match no known scheme and must come back unchanged.
  const Case cases[] = {
      {"wss://relay.example.com/ws", "https://relay.example.com"},
      {"ws://127.0.0.1:8080/ws?x=1", "http://127.0.0.1:8080"},
      {"https://api.example.com:8443#frag", "https://api.example.com:8443"},
      {"http://localhost?q", "http://localhost"},
      {"wss://[::1]:9000/a/b", "https://[::1]:9000"},
      {"ftp://files.example.com/x", "ftp://files.example.com/x"},
      {"relay.example.com", "relay.example.com"},
  };
  for (const auto& c : cases) {
    // The trace names the failing row. A failed ASSERT leaves the whole test, so later rows are
    // then not run, while a failed EXPECT lets the loop go on.
    SCOPED_TRACE(c.signal);
    auto r = signal_url_to_api_base(c.signal);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.base);
  }
  // A missing URL is an error of its own kind, InvalidArgument, and not the Protocol error of the
  // scheme policy.
  auto none = signal_url_to_api_base(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), QvError(ErrorKind::InvalidArgument, "no signal server configured; call set_signal_server"));
}

TEST(ApiBaseUrl, SchemePolicy) {
  struct Case {
    std::string_view base;
    std::optional<std::string_view> accepted;  // nullopt: refused
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"http://127.0.0.5:8080", "http://127.0.0.5:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://user:pw@127.0.0.1:80", "http://user:pw@127.0.0.1:80"},
      {"http://LOCALHOST", std::nullopt},
      {"http://example.com", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://[::2]:8080", std::nullopt},
      {"http://127.0.0.1@evil.example", std::nullopt},
      {"http://localhost.evil.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = checked_api_base_url(c.base);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, *c.accepted);
    } else {
      ASSERT_FALSE(r.has_value());
      // The message quotes the base as passed in, so the expected text is built from the row
      // itself.
      EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol,
                                   "server_api: refusing plaintext http:// to a non-loopback host; use https:// (" +
                                       std::string(c.base) + ")"));
    }
  }
  for (std::string_view other : {"ftp://files.example.com", "wss://relay.example.com", "relay.example.com", ""}) {
    SCOPED_TRACE(other);
    auto r = checked_api_base_url(other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, "server_api: url scheme must be https:// (http:// only to "
                                                      "loopback): " + std::string(other)));
  }
}

}  // namespace
}  // namespace qv::wires
