#include "core/session/nearby_host/seed_epoch_heal.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/key_id.h"
#include "core/session/session_test_env_internal.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::session {
namespace seed_epoch_heal_test_detail {

// A certificate of a device under an account key this device never held.
identity::SignedCertBody foreign_cert(const crypto::Ed25519PublicKey& device) {
  auto account = crypto::generate_ed25519_keypair();
  identity::CertBody body;
  body.aid = account.public_key;
  body.did = device;
  body.name = "Laptop";
  body.type = "desktop";
  body.enrolled = 1'700'000'000'000;
  return identity::sign_device_cert(body, account.seed.key());
}

// This device's epoch is the fresh store's (rev 0); what each announce of the
// sibling leads to. Every run answers with this device's own announce first.
TEST(SeedEpochHeal, WhatTheSiblingsAnnounceLeadsTo) {
  testing::SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  const auto device = crypto::generate_ed25519_keypair().public_key;
  const std::string peer = identity::key_id_hex(device);
  struct Case {
    const char* name;
    std::uint64_t their_rev;
    bool pending;                                 // admitted pending the chain
    std::optional<wires::ControlMessage> after;   // what the sibling sends next; none: silence
    std::string error;                            // empty: ends well
    std::vector<std::string> sent;
  };
  const wires::ControlMessage no_records = wires::AccountRotate{};
  const std::vector<Case> cases = {
      {"the same epoch", 0, false, std::nullopt, "", {"seed-epoch"}},
      {"pending the chain but not ahead", 0, true, std::nullopt,
       "rotation-heal: peer " + peer + " was admitted pending the chain but announced epoch rev 0 against ours 0 — refused",
       {"seed-epoch"}},
      {"ahead, then silent", 3, false, std::nullopt, "seed-epoch: peer " + peer + " sent no rotation records in 10s",
       {"seed-epoch"}},
      {"ahead, then something else", 3, false, wires::ControlMessage{wires::Candidates{"ab", {}, std::nullopt}},
       "seed-epoch: expected rotation records, got candidates", {"seed-epoch"}},
      {"ahead with no records", 3, false, no_records, "", {"seed-epoch"}},
      {"ahead, pending, and its certificate still foreign", 3, true, no_records,
       "rotation-heal: peer " + peer + " cert still does not verify after the chain:", {"seed-epoch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::SteppedClock clock;
    auto lane = std::make_shared<qv::testing::FakeControlTransport>();
    std::optional<identity::SignedCertBody> pending;
    if (c.pending) pending = foreign_cert(device);
    const wires::SeedEpoch theirs{{c.their_rev, c.their_rev, 1, std::string(64, 'a')}};
    boost::asio::io_context io;
    std::optional<Status> got;
    qv::testing::spawn_awaitable(io, serve_seed_epoch_heal(core, lane, peer, theirs, pending, clock), got);
    io.poll();
    if (!got) {
      if (c.after) {
        lane->push(*c.after);
      } else {
        clock.advance(10'000);
      }
      // An install runs on a thread of its own: run until the heal ends.
      io.restart();
      io.run_for(std::chrono::seconds(10));
    }
    ASSERT_TRUE(got);
    if (c.error.empty()) {
      EXPECT_TRUE(*got) << got->error().text;
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text.rfind(c.error, 0), 0u) << got->error().text;
    }
    std::vector<std::string> sent;
    for (const auto& m : lane->sent()) sent.emplace_back(wires::control_kind_tag(wires::control_message_kind(m)));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(std::get<wires::SeedEpoch>(lane->sent().front()).epoch.rev, 0u);
  }
}

// The side that speaks first: its announce goes out before it reads the
// sibling's, and what it reads first must be an announce.
TEST(SeedEpochHeal, TheFirstSpeakerReadsTheSiblingsAnnounce) {
  testing::SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::string peer = identity::key_id_hex(crypto::generate_ed25519_keypair().public_key);
  struct Case {
    const char* name;
    wires::ControlMessage first;  // the sibling's first line
    bool pending;
    std::string error;  // empty: nothing to install
  };
  const std::vector<Case> cases = {
      {"the same epoch", wires::SeedEpoch{{0, 0, 1, std::string(64, 'b')}}, false, ""},
      {"candidates first", wires::Candidates{"ab", {}, std::nullopt}, false,
       "seed-epoch: expected an epoch announce, got candidates"},
      {"pending the chain but not ahead", wires::SeedEpoch{{0, 0, 1, std::string(64, 'b')}}, true,
       "rotation-heal: peer " + peer + " was admitted pending the chain but announced epoch rev 0 against ours 0 — refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::SteppedClock clock;
    auto lane = std::make_shared<qv::testing::FakeControlTransport>();
    lane->push(c.first);
    boost::asio::io_context io;
    auto got = qv::testing::run_awaitable(io, read_epoch_announce(core, lane, peer, c.pending, clock, {}));
    ASSERT_TRUE(got);
    if (c.error.empty()) {
      ASSERT_TRUE(*got) << got->error().text;
      EXPECT_FALSE(**got);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text, c.error);
    }
    ASSERT_EQ(lane->sent().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<wires::SeedEpoch>(lane->sent().front()));
  }
}

}  // namespace seed_epoch_heal_test_detail
}  // namespace qv::session
