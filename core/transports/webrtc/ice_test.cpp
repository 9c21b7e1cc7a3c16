/*
 * Tests how the ICE variables are parsed, which TURN entry each relay choice leads to, what is
 * logged for dropped URIs, and the summary helpers. The server-list tests set the environment
 * through EnvScope, call the public functions and compare whole lists. Console lines are gathered
 * by a lambda and log events by LogCapture, so silence can be checked as well as output.
 */
#include "core/transports/webrtc/ice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace qv::transports::webrtc {
namespace ice_test {

using qv::testing::ScopedEnv;
using Strings = std::vector<std::string>;

// The four variables of one case; nullptr means unset.
struct IceEnv {
  const char* stun = nullptr;
  const char* turn = nullptr;
  const char* user = nullptr;
  const char* pass = nullptr;
};

// Sets the four variables, then clears the installed config, which would otherwise take their
// place. The tests keep it as a named local so that it lives through the calls under test.
struct EnvScope {
  explicit EnvScope(const IceEnv& e)
      : stun("QV_WEBRTC_STUN", e.stun),
        turn("QV_WEBRTC_TURN", e.turn),
        user("QV_WEBRTC_TURN_USER", e.user),
        pass("QV_WEBRTC_TURN_PASS", e.pass) {
    clear_ice_config();
  }
  ScopedEnv stun, turn, user, pass;
};

// "cu" and "cp" differ from the "u" and "p" used in the environment rows, so an expected entry
// shows which source supplied it.
wires::TurnCredential credential(Strings uris, wires::TurnAuthMode mode = wires::TurnAuthMode::Unspecified) {
  return wires::TurnCredential{"cu", "cp", 600, std::move(uris), mode};
}

TEST(IceConfiguration, StunUrisKeepOnlyStunPiecesInOrder) {
  // The first row splits into four pieces, of which "stun:one" and the bare "stun:" survive. The
  // others show that capitals don't match, that duplicates stay, and that "stun" without its colon
  // is dropped.
  const struct {
    const char* value;
    Strings uris;
  } cases[] = {
      {" stun:one , turn:two , , stun: ", {"stun:one", "stun:"}},
      {nullptr, {}},
      {"", {}},
      {"STUN:caps,stun:a,stun:a", {"stun:a", "stun:a"}},
      {"stun", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvScope env({.stun = c.value});
    EXPECT_EQ(stun_servers_from_env(), c.uris);
    const auto servers = stun_ice_servers();
    // Without URIs there must be no entry at all, not an entry with an empty list.
    if (c.uris.empty()) {
      EXPECT_TRUE(servers.empty());
    } else {
      // ASSERT leaves the test on a wrong size, before servers[0] could read past the end.
      ASSERT_EQ(servers.size(), 1u);
      EXPECT_EQ(servers[0], (IceServer{c.uris, "", ""}));
    }
  }
}

TEST(IceConfiguration, EachRelayChoiceGivesItsTurnEntry) {
  const IceServer stun{{"stun:s:3478"}, "", ""};
  // In the first row only "turn:one" survives: " stun:two" has another scheme and "turns:" has
  // nothing after its colon. Two URIs are dropped, yet one warning is expected, since it is logged
  // per credential. The third row loses its only URI, so it both warns and falls back to the
  // configured server.
  const struct {
    const char* name;
    IceEnv env;
    RelayChoice relay;
    std::vector<IceServer> servers;
    std::string console;  // the standard-error line, if any
    int warnings;         // the dropped-URI warning
  } cases[] = {
      {"a credential keeps its turn uris",
       {"stun:s:3478", "turn:conf:3478", "u", "p"},
       credential({"turn:one", " stun:two", "turns:"}),
       {stun, IceServer{{"turn:one"}, "cu", "cp"}},
       "",
       1},
      {"a long-term credential gives way to the configured servers",
       {"stun:s:3478", "turn:conf:3478", "u", "p"},
       credential({"turn:one"}, wires::TurnAuthMode::LongTerm),
       {stun, IceServer{{"turn:conf:3478"}, "u", "p"}},
       "",
       0},
      {"a credential without turn uris gives way too",
       {nullptr, "turns:conf:5349", "u", "p"},
       credential({"stun:x"}),
       {IceServer{{"turns:conf:5349"}, "u", "p"}},
       "",
       1},
      {"direct only has no turn entry", {"stun:s:3478", "turn:conf:3478", "u", "p"}, DirectOnly{}, {stun}, "", 0},
      {"configured without a password is skipped",
       {nullptr, "turn:a, turn:b", "u", ""},
       UseConfigured{},
       {},
       "[quorvane/webrtc] QV_WEBRTC_TURN set (2 uri(s)) but QV_WEBRTC_TURN_USER/PASS missing → skipping TURN (a "
       "relay is useless without long-term credentials)",
       0},
      {"configured without a user is skipped",
       {nullptr, "turn:a", nullptr, "p"},
       UseConfigured{},
       {},
       "[quorvane/webrtc] QV_WEBRTC_TURN set (1 uri(s)) but QV_WEBRTC_TURN_USER/PASS missing → skipping TURN (a "
       "relay is useless without long-term credentials)",
       0},
      {"configured values without a turn uri say nothing",
       {nullptr, "stun:x,TURN:y", nullptr, nullptr},
       UseConfigured{},
       {},
       "",
       0},
      {"configured servers with their credential",
       {"stun:s:3478", " turn:a:3478 ,turns:b:5349", "u", "p"},
       UseConfigured{},
       {stun, IceServer{{"turn:a:3478", "turns:b:5349"}, "u", "p"}},
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env(c.env);
    qv::testing::LogCapture logs;
    std::vector<std::string> printed;
    const auto servers =
        ice_servers_for_negotiation(c.relay, [&](std::string_view line) { printed.emplace_back(line); });
    EXPECT_EQ(servers, c.servers);
    // An empty expected text stands for no call to the sink, not for an empty line.
    EXPECT_EQ(printed, c.console.empty() ? Strings{} : Strings{c.console});
    EXPECT_EQ(logs.count("the signal server offered TURN uris that are not turn:/turns: — dropped"),
              static_cast<std::size_t>(c.warnings));
  }
}

TEST(IceConfiguration, TheDroppedUriWarningCountsOfferedAndKept) {
  // With the four variables unset, the credential is the sole source of servers.
  EnvScope env({});
  qv::testing::LogCapture logs;
  ice_servers_for_negotiation(credential({"turn:one", "stun:two", "turns:"}), [](std::string_view) {});
  // Must be the only event, and is asserted first because the next checks index it.
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].target, "qv::wire::webrtc");
  EXPECT_EQ(logs.events()[0].fields, " offered=3 kept=1");
}

TEST(IceConfiguration, SummaryCountsEntriesAndTheRelaySwitch) {
  // Each entry has two URIs but counts once: the summary is about entries.
  EXPECT_EQ(ice_server_summary({{{"stun:a", "stun:b"}, "", ""}, {{"turn:a", "turns:b"}, "u", "p"}}), "1 stun, 1 turn");
  EXPECT_EQ(ice_server_summary({}), "0 stun, 0 turn");
  // A bare "turns:" is enough for has_turn_server, although the list builders would have dropped
  // it; "TURN:b" isn't, because the prefix is case-sensitive.
  EXPECT_TRUE(has_turn_server({{{"stun:a"}, "", ""}, {{"turns:"}, "", ""}}));
  EXPECT_FALSE(has_turn_server({{{"stun:a", "TURN:b"}, "", ""}}));
  // Unlike the URI schemes, the switch words match in any case and with spaces around them; "2"
  // and "y" aren't among them.
  const struct {
    const char* value;
    bool on;
  } switches[] = {{"TRUE", true}, {" yes ", true}, {"Yes", true}, {"2", false}, {"y", false}, {nullptr, false}};
  for (const auto& s : switches) {
    SCOPED_TRACE(s.value ? s.value : "(unset)");
    ScopedEnv relay("QV_FORCE_RELAY", s.value);
    EXPECT_EQ(ice_policy_from_env(), s.on);
  }
}

}  // namespace ice_test
}  // namespace qv::transports::webrtc
