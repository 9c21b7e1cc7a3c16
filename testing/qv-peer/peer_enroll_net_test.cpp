// Adding a device with qv-peer processes: a device of an account offers in
// one network namespace and a new device joins from the other by the six
// digits its beacon leads to; on one host a join by the QR text against the
// test account server registers the new device in the same account; and a
// nearby device joins by an invite over the simulated BLE medium.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/session/core_session.h"
#include "core/session/session_facade.h"
#include "testing/account_server.h"
#include "testing/eventually.h"
#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/qv-peer/peer_verb_answer.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_enroll_net_test {

namespace fs = std::filesystem;

std::optional<nlohmann::json> first_with(const LineLog& log, std::string_view key) {
  for (const auto& j : log.parsed()) {
    if (j.is_object() && j.contains(key)) return j[std::string(key)];
  }
  return std::nullopt;
}

// The offer line, once the offering process printed it.
std::optional<nlohmann::json> offer_of(const PeerProcess& p) {
  std::optional<nlohmann::json> offer;
  p.log().wait_until([&](const LineLog& l) { return (offer = first_with(l, "offer")).has_value() || p.ended(); });
  return offer;
}

std::vector<std::string> words_of(const PeerProcess& p) {
  std::vector<std::string> words;
  p.log().wait_until([&](const LineLog& l) {
    auto sas = l.events("onSasReady");
    if (!sas.empty()) words = sas[0]["payload"]["sas"].get<std::vector<std::string>>();
    return !sas.empty() || p.ended();
  });
  return words;
}

// The answer line ({"ok"} or {"err"}) once the process ended.
nlohmann::json answer_of(PeerProcess& p) {
  p.wait_exit();
  auto last = p.log().last();
  return last ? *last : nlohmann::json();
}

std::set<std::string> roster_of(const fs::path& dir) {
  std::set<std::string> ids;
  auto core = session::open_core_session(dir);
  if (!core) return ids;
  auto roster = session::session_current_roster(**core);
  if (!roster || !*roster) return ids;
  for (const auto& c : identity::roster_device_list(**roster)) {
    if (auto body = identity::decode_cert_body(c.body)) ids.insert(identity::key_id_hex(body->did));
  }
  return ids;
}

class PeerEnrollNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = run_command_with_timeout({program, "provision", a.string(), "Alpha"}, {}, kStepWaitMs);
    ASSERT_TRUE(made.exited_ok()) << made.err;
  }
  std::string program = sibling_program("qv-peer");
  TempDir home;
  fs::path a = home / "a", b = home / "b";
};

TEST_F(PeerEnrollNet, ADeviceInTheOtherNamespaceJoinsByTheSixDigitsAndBothShowTheSameWords) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  PeerProcess inviter(NetnsPair::in_ns((*pair)->a(), {program, "enroll", a.string(), "offer", "--advertise",
                                                        (*pair)->a().ipv4}),
                      home / "inviter.err");
  auto offer = offer_of(inviter);
  ASSERT_TRUE(offer) << inviter.log().text() << read_all(home / "inviter.err");
  EXPECT_TRUE((*offer)["url"].get<std::string>().starts_with("qv-enroll://v1/" + (*offer)["enrollId"].get<std::string>() +
                                                            "/" + (*pair)->a().ipv4 + ":53319/"));
  PeerProcess joiner(NetnsPair::in_ns((*pair)->b(), {program, "enroll", b.string(), "join", "--code", (*offer)["code"]}),
                     home / "joiner.err");

  const auto shown = words_of(inviter);
  ASSERT_EQ(shown.size(), 6u) << inviter.log().text() << read_all(home / "inviter.err");
  EXPECT_EQ(words_of(joiner), shown) << joiner.log().text();
  ASSERT_TRUE(inviter.write_line(nlohmann::json{{"approve", shown}}.dump()));

  const auto joined = answer_of(joiner);
  const auto invited = answer_of(inviter);
  ASSERT_TRUE(joined.contains("ok")) << joiner.log().text() << read_all(home / "joiner.err");
  ASSERT_TRUE(invited.contains("ok")) << inviter.log().text() << read_all(home / "inviter.err");
  EXPECT_EQ(joined["ok"]["account_id"], invited["ok"]["account_id"]);
  const auto seen = joiner.log().events("onEnrollOfferSeen");
  ASSERT_EQ(seen.size(), 1u) << joiner.log().text();
  EXPECT_EQ(seen[0]["payload"]["enrollId"], (*offer)["enrollId"]);
  EXPECT_EQ(seen[0]["payload"]["enrolledDeviceAddress"], (*pair)->a().ipv4 + ":53319");
  ASSERT_EQ(joiner.log().events("onEnrollmentCompleted").size(), 1u);
  EXPECT_EQ(joiner.log().events("onEnrollmentCompleted")[0]["payload"]["deviceCert"]["deviceId"],
            joined["ok"]["device_id"]);
  // The inviter's roster took the new device.
  const std::set<std::string> both{invited["ok"]["device_id"].get<std::string>(),
                                   joined["ok"]["device_id"].get<std::string>()};
  EXPECT_EQ(roster_of(a), both);
  EXPECT_EQ(roster_of(b), both);
}

TEST_F(PeerEnrollNet, AnOfferThatEndsBeforeTheApprovalLeavesTheJoinerWithoutAnAccount) {
  PeerProcess inviter({program, "enroll", a.string(), "offer", "--advertise", "127.0.0.1", "--port", "0"},
                      home / "inviter.err");
  auto offer = offer_of(inviter);
  ASSERT_TRUE(offer) << read_all(home / "inviter.err");
  PeerProcess joiner({program, "enroll", b.string(), "join", "--qr", (*offer)["url"]}, home / "joiner.err");
  ASSERT_EQ(words_of(joiner).size(), 6u) << joiner.log().text();
  // The inviter's user walks away: the end of its input cancels the offer.
  inviter.close_stdin();
  const auto invited = answer_of(inviter);
  EXPECT_EQ(invited["err"]["code"], "Cancelled") << invited;
  const auto joined = answer_of(joiner);
  ASSERT_TRUE(joined.contains("err")) << joined;
  EXPECT_EQ(joiner.log().events("onEnrollmentCompleted").size(), 0u);
  EXPECT_FALSE(fs::exists(b / "self_cert.bin"));
  EXPECT_FALSE(fs::exists(b / "account_id.bin"));
  EXPECT_EQ(roster_of(a).size(), 1u);
}

TEST_F(PeerEnrollNet, AJoinByTheQrTextRegistersTheNewDeviceInTheSameAccount) {
  auto server = TestAccountServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::vector<std::string> at{"--server", (*server)->base_url(), "--ca", (*server)->ca_file().string()};
  const fs::path c = home / "c";
  auto created = run_peer_verb("account", c.string(), {"create", "Carol"}, at);
  ASSERT_TRUE(created.ok) << created.value;
  ASSERT_TRUE(run_peer_verb("account", c.string(), {"register"}, at).ok);

  PeerProcess inviter({program, "enroll", c.string(), "offer", "--advertise", "127.0.0.1", "--port", "0"},
                      home / "inviter.err");
  auto offer = offer_of(inviter);
  ASSERT_TRUE(offer) << read_all(home / "inviter.err");
  std::vector<std::string> argv{program, "enroll", b.string(), "join", "--qr", (*offer)["url"]};
  argv.insert(argv.end(), at.begin(), at.end());
  PeerProcess joiner(argv, home / "joiner.err");
  const auto shown = words_of(inviter);
  ASSERT_EQ(shown.size(), 6u) << read_all(home / "inviter.err");
  ASSERT_TRUE(inviter.write_line(nlohmann::json{{"approve", shown}}.dump()));
  const auto joined = answer_of(joiner);
  ASSERT_TRUE(joined.contains("ok")) << joiner.log().text() << read_all(home / "joiner.err");
  EXPECT_EQ(joined["ok"]["registered"], true) << read_all(home / "joiner.err");
  const auto invited = answer_of(inviter);
  ASSERT_TRUE(invited.contains("ok")) << invited;
  EXPECT_EQ(joined["ok"]["account_id"], invited["ok"]["account_id"]);

  auto roster = run_peer_verb("account", c.string(), {"roster"}, at);
  ASSERT_TRUE(roster.ok) << roster.value;
  std::set<std::string> listed;
  for (const auto& d : roster.value["devices"]) listed.insert(d.get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{invited["ok"]["device_id"], joined["ok"]["device_id"]}));
}

// Over one simulated BLE medium shared through qv-ble-hub: the device of the
// account arms its BLE offer and invites the nearby device it sights; that
// device, with no account of its own, is shown the invite without a
// challenge, accepts, and both end in the same account with the same words.
// A hub, the invited target and the inviter, started in that order; the
// flags follow each verb.
struct InviteOverTheHub {
  std::unique_ptr<PeerProcess> hub, target, inviter;
};

InviteOverTheHub start_invite_over_the_hub(const std::string& program, const fs::path& home, const fs::path& a,
                                           const fs::path& b, std::vector<std::string> target_flags,
                                           std::vector<std::string> inviter_flags) {
  InviteOverTheHub run;
  const fs::path socket = home / "hub.sock";
  run.hub = std::make_unique<PeerProcess>(std::vector<std::string>{beside_program("../ble/qv-ble-hub").string(), socket.string()},
                                          home / "hub.err");
  EXPECT_TRUE(run.hub->started());
  EXPECT_TRUE(eventually([&] { return fs::exists(socket); }));
  const std::map<std::string, std::optional<std::string>> on_hub{{"QV_BLE_HUB", socket.string()}};
  std::vector<std::string> invited{program, "enroll", b.string(), "invited"};
  invited.insert(invited.end(), target_flags.begin(), target_flags.end());
  run.target = std::make_unique<PeerProcess>(invited, home / "target.err", on_hub);
  std::optional<nlohmann::json> visible;
  run.target->log().wait_until(
      [&](const LineLog& l) { return (visible = first_with(l, "visibleKey")).has_value() || run.target->ended(); });
  EXPECT_TRUE(visible) << run.target->log().text() << read_all(home / "target.err");
  if (!visible) return run;
  std::vector<std::string> invite{program, "enroll", a.string(), "invite", "--visible-key", visible->get<std::string>()};
  invite.insert(invite.end(), inviter_flags.begin(), inviter_flags.end());
  run.inviter = std::make_unique<PeerProcess>(invite, home / "inviter.err", on_hub);
  return run;
}

// Both ends show the same words, the inviter approves them, and the target
// ends in the inviter's account, prompted once under the inviter's name;
// both rosters hold both devices.
void expect_joined_by_the_invite(InviteOverTheHub& run, const fs::path& home, const fs::path& a, const fs::path& b) {
  PeerProcess& target = *run.target;
  PeerProcess& inviter = *run.inviter;
  const auto shown = words_of(inviter);
  ASSERT_EQ(shown.size(), 6u) << inviter.log().text() << read_all(home / "inviter.err") << target.log().text();
  EXPECT_EQ(words_of(target), shown) << target.log().text();
  ASSERT_TRUE(inviter.write_line(nlohmann::json{{"approve", shown}}.dump()));

  const auto joined = answer_of(target);
  const auto invited = answer_of(inviter);
  ASSERT_TRUE(joined.contains("ok")) << target.log().text() << read_all(home / "target.err");
  ASSERT_TRUE(invited.contains("ok")) << inviter.log().text() << read_all(home / "inviter.err");
  EXPECT_EQ(joined["ok"]["account_id"], invited["ok"]["account_id"]);
  // Shown once, under the name the inviter's certificate carries.
  const auto prompts = target.log().events("onEnrollmentInvite");
  ASSERT_EQ(prompts.size(), 1u) << target.log().text();
  EXPECT_EQ(prompts[0]["payload"]["offererName"], "Alpha") << prompts[0].dump();
  EXPECT_EQ(target.log().events("onEnrollmentCompleted").size(), 1u);
  const std::set<std::string> both{invited["ok"]["device_id"].get<std::string>(),
                                   joined["ok"]["device_id"].get<std::string>()};
  EXPECT_EQ(roster_of(a), both);
  EXPECT_EQ(roster_of(b), both);
}

TEST_F(PeerEnrollNet, ANearbyDeviceInvitedOverTheHubAcceptsAndJoinsTheInvitersAccount) {
  auto run = start_invite_over_the_hub(program, home.path(), a, b, {}, {});
  ASSERT_TRUE(run.inviter);
  expect_joined_by_the_invite(run, home.path(), a, b);
}

// A device of another account, paired first over the hub, is invited over
// that pairing: both ends showed the same pairing digits, the invite rides the
// pairing's link, and only the accept that replaces its account joins it.
TEST_F(PeerEnrollNet, ADevicePairedOverTheHubWithAnAccountOfItsOwnIsInvitedAndJoinsByAReplacingAccept) {
  auto other = run_command_with_timeout({program, "provision", b.string(), "Bravo"}, {}, kStepWaitMs);
  ASSERT_TRUE(other.exited_ok()) << other.err;
  auto run = start_invite_over_the_hub(program, home.path(), a, b, {"--pair", "--replacing"}, {"--pair"});
  ASSERT_TRUE(run.inviter);
  std::optional<nlohmann::json> digits_a, digits_b;
  run.inviter->log().wait_until(
      [&](const LineLog& l) { return (digits_a = first_with(l, "pairingSas")).has_value() || run.inviter->ended(); });
  run.target->log().wait_until(
      [&](const LineLog& l) { return (digits_b = first_with(l, "pairingSas")).has_value() || run.target->ended(); });
  ASSERT_TRUE(digits_a && digits_b) << run.inviter->log().text() << run.target->log().text();
  EXPECT_EQ(*digits_a, *digits_b);
  expect_joined_by_the_invite(run, home.path(), a, b);
  EXPECT_NE(read_all(home / "inviter.err").find("account invite riding the control link already up to the target"),
            std::string::npos);
}

}  // namespace detail_peer_enroll_net_test
}  // namespace qv::testing::peer_e2e
