/*
 * Covers the JSON reader, the choice between environment and file, the removal of credentials from
 * the environment and the hand-over to the transport. The loading and installing tests touch state
 * shared by the whole process, so they first set or clear the variables they depend on.
 */
#include "desktop/app/relay_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/transports/webrtc/ice.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qv::desktop {
namespace {

// Gives a missing password a text of its own, so a failed comparison tells it apart from an empty
// one.
std::string secret_text(const std::optional<crypto::SecretBytes>& s) {
  if (!s) return "<unset>";
  return {reinterpret_cast<const char*>(s->view().data()), s->size()};
}

TEST(RelayJson, ReadsMembersAndRefusesWrongTypes) {
  auto ok = parse_relay_json(R"({"stun":"stun:a:3478,stun:b:3478","turn":"turn:t:3478","turn_user":"u","turn_pass":"p","x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stun, "stun:a:3478,stun:b:3478");
  EXPECT_EQ(ok->turn, "turn:t:3478");
  EXPECT_EQ(ok->turn_user, "u");
  EXPECT_EQ(secret_text(ok->turn_pass), "p");
  auto partial = parse_relay_json(R"({"turn":"turn:t:3478"})");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->stun);
  EXPECT_FALSE(partial->turn_pass);
  // The empty text and the lone brace fail as JSON, the array and the quoted string parse but are
  // not objects, and the last two are objects with a member of the wrong type.
  for (std::string_view bad : {"", "[]", "\"x\"", "{", R"({"turn":3})", R"({"turn_pass":["p"]})"}) {
    SCOPED_TRACE(bad);
    auto r = parse_relay_json(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
  }
}

bool environ_mentions(std::string_view needle) {
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).find(needle) != std::string_view::npos) return true;
  }
  return false;
}

TEST(RelayConfigLoad, EnvironmentFirstThenFileAndCredentialsLeaveTheEnvironment) {
  qv::testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the load reads it.
  std::ofstream(dir.path() / "relay.json")
      << R"({"stun":"stun:file:3478","turn":"turn:file:3478","turn_user":"fileuser","turn_pass":"filepass"})";
  ::setenv("QV_WEBRTC_STUN", "stun:env:3478", 1);
  ::unsetenv("QV_WEBRTC_TURN");
  ::setenv("QV_WEBRTC_TURN_USER", "envuser", 1);
  ::setenv("QV_WEBRTC_TURN_PASS", "0123456789abcdef0123456789abcdef0123456789abcdef", 1);
  std::string warning;
  RelayConfig c = load_relay_config(dir.path(), &warning);
  EXPECT_EQ(c.stun, "stun:env:3478");
  // The TURN variable was removed above, so the file fills this one value while the other three
  // come from the environment.
  EXPECT_EQ(c.turn, "turn:file:3478");
  EXPECT_EQ(c.turn_user, "envuser");
  EXPECT_EQ(secret_text(c.turn_pass), "0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(std::getenv("QV_WEBRTC_TURN_USER"), nullptr);
  EXPECT_EQ(std::getenv("QV_WEBRTC_TURN_PASS"), nullptr);
  // Searches the text of each listed entry, whatever its name, for the first 32 of the password's
  // 48 characters.
  EXPECT_FALSE(environ_mentions("0123456789abcdef0123456789abcdef"));
  EXPECT_NE(std::getenv("QV_WEBRTC_STUN"), nullptr);
  EXPECT_TRUE(warning.empty());
  ::unsetenv("QV_WEBRTC_STUN");
}

// The variables are gone from the environment: the WebRTC transport reads
// the installed values instead.
TEST(RelayConfigInstall, TheWebRtcTransportReadsTheInstalledValues) {
  ::unsetenv("QV_WEBRTC_STUN");
  ::unsetenv("QV_WEBRTC_TURN");
  RelayConfig c;
  c.stun = "stun:a:3478,stun:b:3478";
  c.turn = "turn:t:3478";
  c.turn_user = "u";
  c.turn_pass = crypto::SecretBytes::copy_of(crypto::as_bytes(std::string_view("p")));
  install_relay_config(std::move(c));
  // The comma-separated STUN text becomes one server with two URLs and no credentials; the TURN
  // server is a second entry carrying the user and password.
  EXPECT_EQ(transports::webrtc::ice_servers_for_negotiation(transports::UseConfigured{}),
            (std::vector<transports::IceServer>{{{"stun:a:3478", "stun:b:3478"}, "", ""}, {{"turn:t:3478"}, "u", "p"}}));
  // The installed configuration outlives this test, so an empty one replaces it before others run.
  install_relay_config(RelayConfig{});
  transports::webrtc::clear_ice_config();
}

TEST(RelayConfigLoad, MissingValuesStayUnsetAndABadFileIsReported) {
  qv::testing::TempDir dir;
  // Values inherited from the shell that runs the tests would otherwise count as found.
  for (auto v : {"QV_WEBRTC_STUN", "QV_WEBRTC_TURN", "QV_WEBRTC_TURN_USER", "QV_WEBRTC_TURN_PASS"}) ::unsetenv(v);
  std::string warning;
  RelayConfig none = load_relay_config(dir.path(), &warning);
  EXPECT_FALSE(none.stun || none.turn || none.turn_user || none.turn_pass);
  EXPECT_TRUE(warning.empty());
  std::ofstream(dir.path() / "relay.json") << R"({"turn_pass":42})";
  // Reusing `warning` is fine here because the first load left it empty, so the text checked below
  // comes from this one.
  RelayConfig bad = load_relay_config(dir.path(), &warning);
  EXPECT_FALSE(bad.turn_pass);
  EXPECT_EQ(warning, "relay configuration ignored: relay.json: turn_pass is not a string");
}

}  // namespace
}  // namespace qv::desktop
