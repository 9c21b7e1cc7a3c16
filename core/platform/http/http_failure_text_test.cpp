/*
 * Checks the wording of failure messages as pure string work: first the origin cut from a URL,
 * then the whole line built from library text, cause and origin.
 */
#include "core/platform/http/http_failure_text_internal.h"

#include <gtest/gtest.h>

namespace qv::platform::detail {
namespace {

TEST(HttpFailureText, OriginKeepsSchemeHostAndOnlyAnOddPort) {
  struct Case {
    std::string_view url;
    std::optional<std::string> origin;
  };
  // A default port is dropped per scheme: 443 vanishes under https and 80 under http, while 8080
  // stays under both. Paths, queries and fragments must not reach the text, as the token case
  // shows.
  const Case cases[] = {
      {"https://api.example.com/api/v1/accounts?x=1#f", "https://api.example.com"},
      {"https://api.example.com:443/p", "https://api.example.com"},
      {"http://127.0.0.1:80/p", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/secret/path?token=abc", "http://127.0.0.1:8080"},
      {"https://127.0.0.1:8080/p", "https://127.0.0.1:8080"},
      {"http://[::1]:9000/p", "http://[::1]:9000"},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http_failure_origin(c.url), c.origin);
  }
}

TEST(HttpFailureText, CauseThenOrigin) {
  EXPECT_EQ(describe_http_failure("Connection refused", HttpFailureCause::Connect, "http://127.0.0.1:9/a"),
            "Connection refused (connect) at http://127.0.0.1:9");
  EXPECT_EQ(describe_http_failure("too slow", HttpFailureCause::Timeout, "https://h.example/a"),
            "too slow (timeout) at https://h.example");
  EXPECT_EQ(describe_http_failure("recv failure", HttpFailureCause::Other, "https://h.example/a"),
            "recv failure at https://h.example");
  // "::" yields no origin, so the " at " part is left out as well, and cause Other adds no suffix.
  EXPECT_EQ(describe_http_failure("bad", HttpFailureCause::Other, "::"), "bad");
}

}  // namespace
}  // namespace qv::platform::detail
