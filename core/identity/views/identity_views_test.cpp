/*
 * Tests the identity views with fixed keys from TestIdentity, so ids and certificates repeat on
 * every run. The account tests drive an IdentitySlot or a marker file in a temporary folder; the
 * others call the functions directly with small tables or lists.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

#include "core/domain/crypto/random.h"
#include "core/identity/test_identity_internal.h"
#include "core/identity/views/account_views.h"
#include "core/identity/views/device_views.h"
#include "core/identity/views/rotation_views.h"
#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

using identity::testing::TestIdentity;

// Both ids are derived from the same keys that go into the state and the certificate, so all the
// fields agree.
IdentityState state_of(const TestIdentity& id) {
  return {AccountId::of_key(id.account.public_key), DeviceId::of_key(id.device.public_key), id.cert(),
          id.account.public_key, id.device.public_key};
}

// Takes one slot through empty, installed and cleared, since the answers must follow the slot's
// present state.
TEST(OwnAccount, AnswersOnlyForTheInstalledIdInItsOwnSpelling) {
  const TestIdentity id;
  IdentitySlot slot;
  const std::string mine = key_id_hex(id.account.public_key);
  std::string upper = mine;
  // Only the hex letters change, so this spells the same id with different bytes, which must not
  // count as equal.
  for (char& c : upper) c = char(std::toupper(c));

  EXPECT_FALSE(is_own_account(slot, mine));
  // An empty text must not match the absence of an account.
  EXPECT_FALSE(is_own_account(slot, ""));
  EXPECT_EQ(current_owner_account(slot), "");
  EXPECT_EQ(slot.current_account_id().error(), QvError(ErrorKind::NoAccount));
  EXPECT_EQ(slot.current_device_id().error(), QvError(ErrorKind::NoAccount));
  EXPECT_FALSE(slot.current_self_cert());

  slot.replace(state_of(id));
  EXPECT_TRUE(is_own_account(slot, mine));
  EXPECT_FALSE(is_own_account(slot, upper));
  EXPECT_EQ(current_owner_account(slot), mine);
  EXPECT_EQ(slot.current_self_cert(), id.cert());

  slot.clear();
  EXPECT_FALSE(is_own_account(slot, mine));
  // A cleared slot has no identity for a certificate to belong to, so replacing the certificate
  // alone is refused.
  EXPECT_EQ(slot.replace_self_cert(id.cert()).error(), QvError(ErrorKind::NoAccount));
}

TEST(AccountUnfinishedMarker, ReadsTheMarkerOfThisAccountOnly) {
  const std::string acct(64, 'a');
  using Kind = UnfinishedMarker::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    UnfinishedMarker want;
  };
  // The id is 64 characters long, so the byte at index 64 decides most cases: a line feed leads on
  // to the address, while 'b' or a space makes the marker None. The byte 0xff cannot occur in
  // UTF-8, so that address is dropped but the account still matches.
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"id alone", acct, {Kind::WithoutAddress, ""}},
      {"id and bare line feed", acct + "\n", {Kind::WithoutAddress, ""}},
      {"id and address", acct + "\nme@example.org", {Kind::WithAddress, "me@example.org"}},
      {"address not UTF-8", acct + "\n\xff", {Kind::WithoutAddress, ""}},
      {"longer id", acct + "b\nme@example.org", {}},
      {"other byte after id", acct + " me@example.org", {}},
      {"other account", std::string(64, 'b'), {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one marker from being seen by the next, which the case
    // without a file depends on.
    qv::testing::TempDir dir;
    // Binary mode keeps the line feed a single byte on Windows too.
    if (c.content) std::ofstream(dir / kAccountUnfinishedFile, std::ios::binary) << *c.content;
    EXPECT_EQ(read_account_unfinished_marker(dir.path(), acct), c.want);
  }
}

TEST(FirstListedDevice, TakesListOrderNotSetOrder) {
  // Only the device key of b is replaced; its account key is the same as a's.
  const TestIdentity a, b{.device = identity::testing::fixed_keypair(0x55)};
  const crypto::Ed25519PublicKey list[] = {a.account.public_key, b.device.public_key, a.device.public_key};
  const std::string id_b = key_id_hex(b.device.public_key), id_a = key_id_hex(a.device.public_key);
  // The list starts with an account key that is not wanted, so it is passed over. The device of b
  // stands before that of a and wins when both are in the set.
  EXPECT_EQ(first_listed_device_in_set(list, {id_a, id_b})->text(), id_b);
  EXPECT_EQ(first_listed_device_in_set(list, {id_a})->text(), id_a);
  EXPECT_FALSE(first_listed_device_in_set(list, {std::string(64, '0')}));
  EXPECT_FALSE(first_listed_device_in_set({}, {id_a}));
}

// A low-order point gives a shared value that does not depend on the secret, so the call must
// return an error instead of a key.
TEST(X25519SharedChecked, RefusesLowOrderPoints) {
  const auto mine = crypto::random_secret(32);
  EXPECT_EQ(x25519_shared_checked(mine.key(), crypto::X25519PublicKey{}).error(),
            QvError(ErrorKind::CertInvalid, "low-order X25519 point"));
}

TEST(RotationHandOver, EveryReceiverGetsTheRecordWithASaturatingDeadline) {
  // Keeps the last record it was handed, so each receiver can be checked on its own.
  struct Receiver : RotationHandOverTarget {
    std::optional<RotationHandOver> record;
    void replace_rotation_hand_over(RotationHandOver r) override { record = std::move(r); }
  };
  auto r1 = std::make_shared<Receiver>(), r2 = std::make_shared<Receiver>();
  const std::shared_ptr<RotationHandOverTarget> receivers[] = {r1, r2};
  // Four different values make a mix-up visible: the call takes nv before the list, while the
  // record has the list first.
  const Value32 nv{1}, second{2};
  const std::vector<Value32> values = {Value32{3}, Value32{4}};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The deadline is now plus 60,000, held at the largest signed 64-bit value. So 1,000 gives
  // 61,000, and kMax - 60,000 lands exactly on kMax. From kMax - 1 the sum would pass the limit,
  // and the largest unsigned value is beyond it before anything is added; both give kMax.
  const struct {
    std::uint64_t now;
    std::int64_t deadline;
  } cases[] = {{1'000, 61'000}, {std::uint64_t(kMax) - 60'000, kMax}, {std::uint64_t(kMax) - 1, kMax},
               {std::numeric_limits<std::uint64_t>::max(), kMax}};
  for (const auto& c : cases) {
    hand_over_rotation_to_receivers(receivers, nv, values, second, c.now);
    for (auto* r : {r1.get(), r2.get()}) {
      ASSERT_TRUE(r->record);
      EXPECT_EQ(*r->record, (RotationHandOver{values, nv, second, c.deadline}));
    }
  }
}

TEST(AccountError, ConvertsEachCase) {
  const QvError server(ErrorKind::Transport, "connection refused");
  EXPECT_EQ(qv_error_from_account_error(ServerApiFailure{server}), server);
  // The two ids differ, so swapping returned and expected in the message would fail here.
  EXPECT_EQ(qv_error_from_account_error(AccountIdMismatch{"ab", "cd"}),
            QvError(ErrorKind::Internal, "server returned account id ab, expected cd"));
  EXPECT_EQ(qv_error_from_account_error(ProfileSyncRejected{}),
            QvError(ErrorKind::Protocol, "profile-sync rejected: sender is not a same-account roster member"));
}

}  // namespace
}  // namespace qv::identity
