/*
 * Pins the joiner's credential checks, including their order and exact error texts, and the host's
 * reading of candidate addresses. The credential cases start from good() and edit a copy, so a
 * refusal comes from the edit alone.
 */
#include "core/services/peer_wifi/join/creds_checks.h"

#include <gtest/gtest.h>

#include "core/services/peer_wifi/host/lan_host_addr.h"

namespace qv::peer_wifi {
namespace {

const std::string kSession(32, '7');

// A baseline that passes every check. Channel, joiner address and group token are absent, so
// switching only the addressing word to "static-joiner-ip" or "platform-assigned" is enough to
// trigger a refusal.
wires::PeerWifiCreds good() {
  return wires::PeerWifiCreds{kSession, "QV-1234abcd", "secret", "10.78.0.1", 53318, "5", "host-dhcp",
                              std::nullopt, std::nullopt, std::nullopt};
}

// The join request carries the host's passphrase as a secret, byte for byte.
TEST(PeerWifiCredsChecks, TheRequestHoldsThePassphraseAsASecret) {
  auto r = check_peer_wifi_creds(good(), kSession, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(platform::psk_text(r->psk), "secret");
}

TEST(PeerWifiCredsChecks, RefusesInTheirOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*edit)(wires::PeerWifiCreds&);
    bool sealed;
    const char* want;  // nullptr: accepted
  };
  // Order is tested by giving a case two defects and expecting the earlier check's text. The
  // unsealed case also has a wrong session, yet must report the unsealed line.
  const Case cases[] = {
      {"good", [](wires::PeerWifiCreds&) {}, true, nullptr},
      {"unknown addressing word is host-dhcp", [](wires::PeerWifiCreds& c) { c.addressing = "carrier-pigeon"; }, true, nullptr},
      {"unsealed line, before anything else", [](wires::PeerWifiCreds& c) { c.session_id = "x"; }, false,
       "credentials came over a control line that is not sealed"},
      {"another session", [](wires::PeerWifiCreds& c) { c.session_id = std::string(32, '8'); }, true,
       "credentials belong to another session"},
      {"host not an IP", [](wires::PeerWifiCreds& c) { c.host_ip = "host.local"; }, true, "host address is not an IP"},
      {"joiner not an IP comes before the token check",
       [](wires::PeerWifiCreds& c) {
         c.addressing = "platform-assigned";
         // good() has no group token either, so this case would fail the token check too if the
         // joiner address were not checked first.
         c.joiner_ip = "ten";
       },
       true, "joiner address is not an IP"},
      {"static without joiner", [](wires::PeerWifiCreds& c) { c.addressing = "static-joiner-ip"; }, true,
       "static addressing with no joiner address"},
      {"platform-assigned without token", [](wires::PeerWifiCreds& c) { c.addressing = "platform-assigned"; }, true,
       "platform-assigned addressing with no group token"},
      {"link-local on 169.254", [](wires::PeerWifiCreds& c) {
         c.addressing = "link-local";
         // A link-local address, but IPv4, so is_fe80_link_local rejects it before looking at any
         // bytes.
         c.host_ip = "169.254.1.1";
       },
       true, "link-local addressing with a host address that is not fe80::/10"},
      {"link-local on fe80::1", [](wires::PeerWifiCreds& c) {
         c.addressing = "link-local";
         c.host_ip = "fe80::1";
       },
       true, nullptr},
      {"link-local on fec0::1", [](wires::PeerWifiCreds& c) {
         c.addressing = "link-local";
         // Just past the end of fe80::/10: the first byte matches and only the masked second byte
         // differs. It would pass if the check looked at the first byte alone.
         c.host_ip = "fec0::1";
       },
       true, "link-local addressing with a host address that is not fe80::/10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wires::PeerWifiCreds creds = good();
    c.edit(creds);
    auto r = check_peer_wifi_creds(creds, kSession, c.sealed);
    if (!c.want) {
      // ASSERT leaves the whole test on failure, so r is not dereferenced without a value, and the
      // remaining cases do not run.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->ssid, "QV-1234abcd");
      EXPECT_EQ(r->band, platform::WifiBand::Ghz5);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), std::string("peer wi-fi credentials are unusable: ") + c.want);
    }
  }
}

TEST(PeerWifiLanHostAddr, TakesOnlyTheFirstLanHost) {
  using C = wires::Candidate;
  struct Case {
    std::vector<C> candidates;
    std::optional<std::string> want;
  };
  // The third case matters most: its second entry is well formed, but the first lacks a port, so
  // the result is empty instead of falling through to 10.78.0.3.
  const Case cases[] = {
      {{{"server-p2p", "x"}, {"lan-host", "10.78.0.2:53318"}}, "10.78.0.2:53318"},
      {{{"lan-host", "[fe80::1]:53318"}}, "[fe80::1]:53318"},
      {{{"lan-host", "10.78.0.2"}, {"lan-host", "10.78.0.3:53318"}}, std::nullopt},  // first has no port
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = first_lan_host_addr(c.candidates);
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, c.want);
  }
  EXPECT_EQ(group_candidate_text("fe80::1%3", 53318), "[fe80::1]:53318");
  EXPECT_EQ(group_candidate_text("10.78.0.2", 53318), "10.78.0.2:53318");
}

}  // namespace
}  // namespace qv::peer_wifi
