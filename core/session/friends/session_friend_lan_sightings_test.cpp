// Friends' devices seen on the LAN, between two core sessions of two
// accounts made friends with no server: B's intake records A's device when
// A's advert tag is recognised and grades it, the mirror of a discovery run
// feeds it into B's unified list and drops it once A is no longer a friend,
// and the wipe empties the record.
#include "core/session/friends/session_friend_lan_sightings.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/lower_hex.h"
#include "core/domain/crypto/random.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/views/device_views.h"
#include "core/services/friends/contact_store.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_lan.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_routing/lan_sighting_intake.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::friends {
namespace detail_session_friend_lan_sightings_test {

struct Person {
  std::shared_ptr<session::CoreSession> core;
  std::string account;
  crypto::Ed25519PublicKey account_pub{};
  std::string device;
  crypto::Ed25519PublicKey device_pub{};
};

class FriendLanSightingsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [p, name] : {std::pair{&a_, "Anna"}, std::pair{&b_, "Bert"}}) {
      session::CoreSessionOptions o;
      o.clock = &clock_;
      o.scratch_parent = dirs_.path() / "scratch";
      auto opened = session::open_core_session(dirs_.path() / name, o);
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      p->core = std::move(*opened);
      ASSERT_TRUE(accounts::create_account(*p->core, name).has_value());
      p->account = p->core->identity().current_account_id()->text();
      auto body = identity::decode_cert_body(p->core->identity().current_self_cert()->body);
      ASSERT_TRUE(body.has_value());
      p->account_pub = body->aid;
      auto id = identity::local_device_identity(p->core->identity_context());
      ASSERT_TRUE(id.has_value());
      p->device_pub = id->device_public;
      p->device = identity::key_id_hex(p->device_pub);
    }
    for (auto [me, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      me->core->friends().contacts.with([&](ContactStore& s) {
        ASSERT_TRUE(pin_friend_contact(s, other->account, other->account_pub, 1, me->device).has_value());
      });
      me->core->friends().device_ids.with([&](FriendDeviceIds& ids) {
        ids[other->account] = {FriendDevice{other->device, other->device_pub}};
      });
    }
    ASSERT_TRUE(nearby::session_nearby_routing(*b_.core).has_value());
  }
  void TearDown() override {
    a_.core.reset();
    b_.core.reset();
  }

  // A's visible advert as B hears it from `addr`.
  discovery::NearbyDevice advert_of_a(const std::string& addr) {
    discovery::NearbyDevice d;
    d.device_id = a_.device;
    d.display_name = "Anna";
    d.control_addr = addr;
    d.friend_tokens = session_friend_advert_tokens(*a_.core, false);
    return d;
  }
  // B's intake of an advert it heard; the advert as filed, none when dropped.
  std::optional<discovery::NearbyDevice> hear_at_b(const discovery::NearbyDevice& advert) {
    return nearby::on_lan_sighting(*b_.core, nearby::session_nearby_routing_if_made(*b_.core)->registry(), advert);
  }
  std::optional<nearby::PairingPeerSighting> b_books_as_trusted(const std::string& device) {
    auto* host = dynamic_cast<nearby::CoreNearbyHost*>(nearby::core_nearby_host(b_.core).get());
    return host ? host->pairing_peers().lookup_pairing_peer(device) : std::nullopt;
  }
  std::optional<std::string> b_books_as_unverified(const std::string& device) {
    return nearby::session_nearby_host(*b_.core)->unverified_peer(device);
  }
  std::optional<FriendLanSighting> seen_at_b(const std::string& key) {
    return b_.core->friends().lan_sightings.with([&](const FriendLanSightings& s) { return s.find(key); });
  }
  std::size_t sightings_at_b() {
    return b_.core->friends().lan_sightings.with([](const FriendLanSightings& s) { return s.size(); });
  }
  bool b_lists_a_on_lan_at(const std::string& addr) {
    auto routing = nearby::session_nearby_routing_if_made(*b_.core);
    for (const auto& r : routing->registry().snapshot()) {
      if (r.device_id == a_.device && r.on_lan && r.lan_control_addr == addr) return true;
    }
    return false;
  }

  qv::testing::SteppedClock clock_;
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  Person a_, b_;
};

TEST_F(FriendLanSightingsSession, ARecognisedAdvertIsRecordedAndAStrangersTagIsNot) {
  auto stranger = advert_of_a("192.168.1.20:53318");
  stranger.friend_tokens = {"0123456789abcdef"};
  hear_at_b(stranger);
  EXPECT_EQ(sightings_at_b(), 0u);

  hear_at_b(advert_of_a("192.168.1.20:53318"));
  auto seen = seen_at_b(a_.device);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->account_id, a_.account);
  EXPECT_EQ(seen->sighting.control_addr, "192.168.1.20:53318");
  EXPECT_FALSE(seen->announced);
}

// One discovery run's mirror on the stepped clock: it feeds A's device,
// whose LAN row went, back into B's list at its first wake, and drops it once A is no longer a friend.
TEST_F(FriendLanSightingsSession, TheMirrorFeedsTheListAndDropsAnAccountNoLongerAFriend) {
  hear_at_b(advert_of_a("192.168.1.20:53318"));
  // The scan lost the advert; the friend's sighting is still fresh.
  nearby::session_nearby_routing_if_made(*b_.core)->registry().lan_lost(a_.device);
  ASSERT_FALSE(b_lists_a_on_lan_at("192.168.1.20:53318"));
  auto stop = start_friend_lan_mirror(*b_.core);
  const std::uint64_t first_wake = clock_.mono_ms() + 30'000;
  ASSERT_TRUE(clock_.wait_for_sleeper(first_wake));
  clock_.advance(30'000);
  EXPECT_TRUE(qv::testing::eventually([&] { return seen_at_b(a_.device) && seen_at_b(a_.device)->announced; }));
  EXPECT_TRUE(b_lists_a_on_lan_at("192.168.1.20:53318"));

  b_.core->friends().contacts.with([&](ContactStore& s) { mark_contact_removed(s, a_.account, 2, b_.device); });
  ASSERT_TRUE(clock_.wait_for_sleeper(first_wake + 30'000));
  clock_.advance(30'000);
  EXPECT_TRUE(qv::testing::eventually([&] { return sightings_at_b() == 0; }));
  *stop = true;
}

// A hidden device's advert: A's access list for B names A's device, so A's
// dark advert carries its sibling beacon and one dark tag, under an alias; B
// knows A's device by the tag and records it under the device, not the alias.
TEST_F(FriendLanSightingsSession, AHiddenFriendsDarkAdvertIsKnownByItsDarkTag) {
  a_.core->friends().contacts.with([&](ContactStore& s) {
    auto c = *synced_contact_of(s.fields, b_.account);
    c.device_acl = {a_.device};
    put_contact_field(s, b_.account, c, 2, a_.device);
  });
  const auto secret = crypto::random_array<32>();
  auto dark = build_dark_advert(*a_.core, secret, "192.168.1.20:53318");
  ASSERT_TRUE(dark.has_value());
  EXPECT_EQ(dark->orv.device_id, std::string(64, '0'));
  EXPECT_EQ(dark->orv.control_addr, "192.168.1.20:53318");
  EXPECT_TRUE(crypto::is_lower_hex(dark->alias, 64)) << dark->alias;
  std::vector<std::size_t> sizes;
  for (const auto& t : dark->friend_tokens) sizes.push_back(t.size());
  std::ranges::sort(sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 120}));
  EXPECT_FALSE(build_dark_advert(*a_.core, secret, "").has_value()) << "no LAN address, no advert";

  discovery::NearbyDevice heard;
  heard.device_id = dark->orv.device_id;
  heard.display_name = dark->alias;
  heard.control_addr = dark->orv.control_addr;
  heard.friend_tokens = dark->friend_tokens;
  auto filed = hear_at_b(heard);
  ASSERT_TRUE(filed.has_value()) << "a friend's dark advert is taken in";
  EXPECT_EQ(filed->device_id, a_.device);
  auto seen = seen_at_b(a_.device);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->account_id, a_.account);
  EXPECT_EQ(sightings_at_b(), 1u);
  // Graded as a friend's device: its address is booked as a trusted peer's.
  auto booked = b_books_as_trusted(a_.device);
  ASSERT_TRUE(booked.has_value());
  EXPECT_EQ(booked->addr.address().to_string(), "192.168.1.20");
  EXPECT_TRUE(b_lists_a_on_lan_at("192.168.1.20:53318"));

  // A hidden stranger's tokens name nobody: nothing is filed or booked.
  discovery::NearbyDevice stranger = heard;
  stranger.display_name = std::string(64, 'c');
  stranger.control_addr = "192.168.1.30:53318";
  stranger.friend_tokens = {"0123456789abcdef", std::string(120, 'a')};
  EXPECT_FALSE(hear_at_b(stranger).has_value());
  EXPECT_EQ(sightings_at_b(), 1u);
  for (const auto& r : nearby::session_nearby_routing_if_made(*b_.core)->registry().snapshot()) {
    EXPECT_NE(r.device_id, std::string(64, '0'));
    EXPECT_NE(r.lan_control_addr, "192.168.1.30:53318");
  }
  EXPECT_FALSE(b_books_as_unverified(std::string(64, '0')));
}

// Where the intake books a sighted device's address: a friend's device as
// a trusted peer's, an unknown or revoked device as an unverified peer's,
// and an address that reaches only this link or site nowhere.
TEST_F(FriendLanSightingsSession, TheIntakeGradesEachSightedDeviceAndBooksItsAddress) {
  const std::string unknown(64, 'd'), revoked(64, 'e');
  b_.core->revoked_devices().with([&](std::set<std::string>& ids) { ids.insert(revoked); });
  struct Case {
    const char* name;
    std::string device;
    std::string addr;
    bool trusted;
    bool unverified;
  };
  const std::vector<Case> cases = {
      {"a friend's device", a_.device, "192.168.1.20:53318", true, false},
      {"an unknown device", unknown, "192.168.1.21:53318", false, true},
      {"a revoked device", revoked, "192.168.1.22:53318", false, true},
      {"a link-local address", std::string(64, 'f'), "169.254.3.4:53318", false, false},
      {"a shared address", std::string(64, '9'), "100.64.0.9:53318", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discovery::NearbyDevice d;
    d.device_id = c.device;
    d.display_name = "someone";
    d.control_addr = c.addr;
    ASSERT_TRUE(hear_at_b(d).has_value());
    EXPECT_EQ(b_books_as_trusted(c.device).has_value(), c.trusted);
    EXPECT_EQ(b_books_as_unverified(c.device) == c.addr, c.unverified);
  }
  EXPECT_EQ(nearby::grade_lan_sighting(*b_.core, a_.device), (nearby::SightingGrade{0, 2}));
  EXPECT_EQ(nearby::grade_lan_sighting(*b_.core, revoked).kind, 2);
  EXPECT_EQ(nearby::grade_lan_sighting(*b_.core, "").kind, 2);
}

TEST_F(FriendLanSightingsSession, TheWipeEmptiesTheRecord) {
  hear_at_b(advert_of_a("192.168.1.20:53318"));
  ASSERT_EQ(sightings_at_b(), 1u);
  for (const auto& step : b_.core->wipe_participants().of(identity::WipeStage::RefeedDiscovery)) {
    ASSERT_TRUE(step.step(identity::WipeCause{}).has_value());
  }
  EXPECT_EQ(sightings_at_b(), 0u);
}

}  // namespace detail_session_friend_lan_sightings_test
}  // namespace qv::friends
