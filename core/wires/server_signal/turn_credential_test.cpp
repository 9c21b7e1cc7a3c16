/*
 * Checks the strict decoder and the lifetime rule of the cache. The decoder tests build their
 * bodies from one valid set of members plus extra text, so a refusal comes from the added part.
 * The cache test steps through clock values as plain numbers and never waits.
 */
#include "core/wires/server_signal/turn_credential.h"

#include <gtest/gtest.h>

#include "core/wires/server_signal/turn_credential_cache.h"

namespace qv::wires {
namespace {

// The four required members without braces, so that with() can append more before closing the
// object.
constexpr std::string_view kBase = R"("username":"u","password":"p","ttl_secs":600,"uris":["turn:127.0.0.1:3478?transport=udp"])";

// The extra text must bring its own leading comma.
std::string with(std::string_view extra = "") {
  return "{" + std::string(kBase) + std::string(extra) + "}";
}

TEST(TurnCredential, DecodesTheFiveMembers) {
  auto c = decode_turn_credential(with());
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, (TurnCredential{"u", "p", 600, {"turn:127.0.0.1:3478?transport=udp"}, TurnAuthMode::Unspecified}));

  struct Mode {
    std::string_view json;
    TurnAuthMode mode;
  };
  // The modes are raw JSON, which lets numbers, null and an object stand beside strings; "LT-CRED"
  // shows that case matters.
  for (const Mode& m : {Mode{R"("lt-cred")", TurnAuthMode::LongTerm}, Mode{R"("secret")", TurnAuthMode::SharedSecret},
                        Mode{R"("LT-CRED")", TurnAuthMode::Unspecified}, Mode{R"("other")", TurnAuthMode::Unspecified},
                        Mode{"7", TurnAuthMode::Unspecified}, Mode{"null", TurnAuthMode::Unspecified},
                        Mode{R"({"a":1})", TurnAuthMode::Unspecified}}) {
    SCOPED_TRACE(m.json);
    auto r = decode_turn_credential(with(",\"mode\":" + std::string(m.json)));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->mode, m.mode);
  }
  // Empty strings, an empty list and a zero ttl are valid to the decoder; it is the cache that
  // will not serve a ttl of 0.
  auto zero = decode_turn_credential(R"({"username":"","password":"","ttl_secs":0,"uris":[]})");
  ASSERT_TRUE(zero.has_value()) << zero.error();
  EXPECT_EQ(zero->ttl_secs, 0u);
}

TEST(TurnCredential, RefusesAnythingElse) {
  // Each body breaks one rule: missing, unknown or repeated members, wrong types, a value that is
  // not an object, empty input, and text after the closing brace.
  for (std::string body : {
           std::string(R"({"username":"u","password":"p","ttl_secs":600})"),  // no uris
           std::string(R"({"password":"p","ttl_secs":600,"uris":[]})"),
           with(R"(,"realm":"x")"),                                            // a sixth key
           with(R"(,"username":"again")"),                                     // a repeated key
           std::string(R"({"username":"u","password":"p","ttl_secs":-1,"uris":[]})"),
           std::string(R"({"username":"u","password":"p","ttl_secs":1.5,"uris":[]})"),
           std::string(R"({"username":"u","password":"p","ttl_secs":"600","uris":[]})"),
           std::string(R"({"username":"u","password":"p","ttl_secs":600,"uris":["turn:a",5]})"),
           std::string(R"({"username":"u","password":"p","ttl_secs":600,"uris":"turn:a"})"),
           std::string(R"({"username":7,"password":"p","ttl_secs":600,"uris":[]})"),
           std::string(R"([])"),
           std::string(""),
           with() + "x",
       }) {
    SCOPED_TRACE(body);
    auto r = decode_turn_credential(body);
    ASSERT_FALSE(r.has_value());
    // Only the presence of a message is pinned, not its wording.
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(TurnCredentialCache, ServesOnlyWithinTheLifetime) {
  const auto cred = [](std::uint64_t ttl) { return TurnCredential{"u", "p", ttl, {}, TurnAuthMode::Unspecified}; };
  struct Case {
    std::uint64_t ttl;
    std::uint64_t fetched;
    std::uint64_t now;
    bool served;
  };
  // The end of the lifetime is exclusive: fetched at 1000 with ttl 600, it is served at 1599 (599
  // elapsed) and not at 1600. At 999 the clock is before the fetch, yet ttl 0 still serves
  // nothing. In the last row fetch time plus ttl would overflow 64 bits, but only 5 seconds have
  // elapsed, so it is served.
  const Case cases[] = {
      {600, 1000, 1000, true},
      {600, 1000, 1599, true},
      {600, 1000, 1600, false},
      {0, 1000, 1000, false},
      {0, 1000, 999, false},
      {9'223'372'036'854'775'808ull, 1000, 1000, false},  // above the signed 64-bit range counts as 0
      {UINT64_MAX, 1000, UINT64_MAX, false},
      {9'223'372'036'854'775'807ull, UINT64_MAX - 5, UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ttl << " " << c.fetched << " " << c.now);
    // A new cache per row keeps one row's entry out of the next and lets the empty state be
    // checked first.
    TurnCredentialCache cache;
    EXPECT_FALSE(cache.fresh(c.now).has_value());
    cache.store(cred(c.ttl), c.fetched);
    EXPECT_EQ(cache.fresh(c.now).has_value(), c.served);
    cache.clear();
    EXPECT_FALSE(cache.fresh(c.now).has_value());
  }
}

}  // namespace
}  // namespace qv::wires
