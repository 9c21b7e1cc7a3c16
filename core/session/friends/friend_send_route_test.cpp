/*
 * Pins the routing decision and the exact user-facing texts of friend_send_route. The first test
 * runs a table of facts through choose_friend_route and checks the log names; the second compares
 * both error builders character for character. Nothing needs a session or a network, since the
 * functions under test take plain values.
 */
#include <gtest/gtest.h>

#include "core/session/friends/friend_send_route.h"

namespace qv::friends {
namespace {

using K = FriendRouteKind;

TEST(FriendSendRoute, TheRouteTable) {
  const std::vector<std::string> two = {"d1", "d2"};
  const std::vector<std::string> none;
  // The facts are filled by position: devices, target, lan_hint, then candidate_on_lan,
  // has_signal_client, friend_present. Swapping two of the bool fields in FriendRouteFacts would
  // still compile but change what these rows mean. In the "LAN hint with signalling" row, false,
  // true, false means no address, signalling up and friend not shown online, and the hint alone
  // makes h1 Live.
  const struct {
    const char* what;
    FriendRouteFacts facts;
    FriendRoute route;
  } cases[] = {
      {"listed devices, signalling, friend online: the first device", {two, {}, {}, false, true, true}, {K::Live, "d1"}},
      {"listed devices, nothing reaches them", {two, {}, {}, false, true, false}, {K::Unreachable, {}}},
      {"listed devices, online but no signalling", {two, {}, {}, false, false, true}, {K::Unreachable, {}}},
      {"none listed, friend online: the account", {none, {}, {}, false, true, true}, {K::OfferAccount, {}}},
      {"none listed, friend offline", {none, {}, {}, false, true, false}, {K::NoDevice, {}}},
      {"a listed target on the LAN without signalling", {two, "d2", {}, true, false, false}, {K::Live, "d2"}},
      {"a listed target off the LAN, friend online", {two, "d2", {}, false, true, true}, {K::Live, "d2"}},
      {"a listed target, nothing reaches it", {two, "d2", {}, false, true, false}, {K::Unreachable, {}}},
      {"an unlisted target even on the LAN", {two, "d9", {}, true, true, true}, {K::NoDevice, {}}},
      {"a target with none listed, on the LAN", {none, "d9", {}, true, false, false}, {K::Live, "d9"}},
      {"a target with none listed, unreachable", {none, "d9", {}, false, false, true}, {K::NoDevice, {}}},
      {"a LAN hint with signalling", {none, {}, "h1", false, true, false}, {K::Live, "h1"}},
      {"a LAN hint without signalling or address", {none, {}, "h1", false, false, false}, {K::NoDevice, {}}},
      {"a listed LAN hint", {two, {}, "d1", true, false, false}, {K::Live, "d1"}},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports each failing row by its description.
  // The comparison covers both kind and device, so the right kind with the wrong device fails too.
  for (const auto& c : cases) EXPECT_EQ(choose_friend_route(c.facts), c.route) << c.what;
  EXPECT_EQ(friend_route_text(K::Live), "live");
  EXPECT_EQ(friend_route_text(K::Unreachable), "unreachable");
  EXPECT_EQ(friend_route_text(K::NoDevice), "no-device");
  EXPECT_EQ(friend_route_text(K::OfferAccount), "offer-account");
}

TEST(FriendSendRoute, TheTextsOfAFriendThatCannotBeReached) {
  // Built separately from the constant in the source, so a changed gap shows up as a failure here.
  const std::string gap(22, ' ');
  auto listed = friend_no_device_error("acct", "dev", true);
  EXPECT_EQ(listed.kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(listed.text, "device dev is not available for friend acct" + gap + "(revoked, or no longer shared with you)");
  auto empty = friend_no_device_error("acct", "", false);
  EXPECT_EQ(empty.kind, ErrorKind::InvalidArgument);
  // The three escaped bytes are the em dash in UTF-8, so the expected text does not depend on how
  // this source is decoded.
  EXPECT_EQ(empty.text, "friend acct is offline and shares no device with this device \xe2\x80\x94" + gap +
                            "leave it in their mailbox instead");
  auto offline = friend_unreachable_error("acct", true);
  EXPECT_EQ(offline.kind, ErrorKind::Transport);
  EXPECT_EQ(offline.text, "friend acct is not reachable right now (offline) \xe2\x80\x94 retry, or send via the mailbox");
  // The flag changes the wording only; both cases stay Transport errors.
  auto serverless = friend_unreachable_error("acct", false);
  EXPECT_EQ(serverless.kind, ErrorKind::Transport);
  EXPECT_EQ(serverless.text,
            "this device has no server connection, so friend acct cannot be reached from here \xe2\x80\x94 turn internet on and retry");
}

}  // namespace
}  // namespace qv::friends
