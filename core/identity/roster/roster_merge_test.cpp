/*
 * Checks how rosters are merged, from the order of single versioned fields up to changes in an
 * open store. The store tests plant a local state, call merge, merge_sync, add_cert or
 * update_self, and compare the result with the snapshot and often with the file on disk. Some
 * remove the file first, so that its return or absence tells whether the call saved. Diagnostics
 * are captured from standard error and mostly compared word for word.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "core/domain/crypto/hex.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/roster/roster_sync.h"
#include "core/identity/roster/roster_test_fixtures_internal.h"

namespace qv::identity {
namespace {

using namespace qv::identity::testing;
namespace fs = std::filesystem;

using Name = VersionedField<std::string>;

// Revision 0 is the lowest there is, so this loses to a version of revision 1 or more and leaves
// the entries alone to cause a change.
const RosterVersion kOlderVersion{0, 0, 0, ""};

// Runs `fn` with standard error captured and gives what it wrote.
template <class F>
std::string stderr_of(F&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  // This also ends the capture. Calls must not nest, because gtest allows one capture of standard
  // error at a time.
  return ::testing::internal::GetCapturedStderr();
}

TEST(VersionedFieldOrder, RevThenTimeThenWriterBytes) {
  struct Case {
    Name a, b;
    std::strong_ordering want;
  };
  // In the first row the time and the writer favour the other side, so only the revision can
  // decide it. The largest revision would lose to 1 if revisions were compared as signed, and -5
  // would beat 3 if times were compared as unsigned. The last row differs in value alone, which
  // has no part in the order.
  const Case cases[] = {
      {{"x", 2, 0, "a"}, {"y", 1, 99, "z"}, std::strong_ordering::greater},
      {{"x", std::numeric_limits<std::uint64_t>::max(), 0, ""}, {"y", 1, 0, ""}, std::strong_ordering::greater},
      {{"x", 1, 5, "a"}, {"y", 1, 6, "a"}, std::strong_ordering::less},
      {{"x", 1, -5, "a"}, {"y", 1, 3, "a"}, std::strong_ordering::less},
      {{"x", 1, 5, "b"}, {"y", 1, 5, "a"}, std::strong_ordering::greater},
      {{"x", 1, 5, "ab"}, {"y", 1, 5, "a"}, std::strong_ordering::greater},
      {{"x", 1, 5, "\xc3\xa9"}, {"y", 1, 5, "z"}, std::strong_ordering::greater},  // bytes compare unsigned
      {{"x", 1, 5, "a"}, {"y", 1, 5, "a"}, std::strong_ordering::equal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.writer + " vs " + c.b.writer);
    EXPECT_EQ(lww_order(c.a, c.b), c.want);
    // Swapping the sides must reverse the answer: 0 <=> greater is less, and equal stays equal.
    EXPECT_EQ(lww_order(c.b, c.a), 0 <=> lww_order(c.a, c.b));
  }
  const Name held{"held", 1, 5, "a"}, tie{"tie", 1, 5, "a"};
  // On a full tie the first argument is kept, so the order of the arguments matters to callers.
  EXPECT_EQ(lww_pick(held, tie).value, "held");
}

TEST(RosterMerge, TheNewerNameWinsAndBringsItsCertificate) {
  const Name local_name{"Laptop", 5, 100, "bb"};
  struct Case {
    const char* what;
    Name incoming;
    bool takes;
  };
  // The rows set the parts against each other: revision 4 loses despite time 999, and time 99
  // loses despite writer "z". Among writers a prefix sorts first, so "b" loses to "bb" and "bb0"
  // beats it.
  const Case cases[] = {
      {"higher revision", {"Renamed", 6, 0, "a"}, true},
      {"lower revision", {"Renamed", 4, 999, "z"}, false},
      {"same revision, later time", {"Renamed", 5, 101, "a"}, true},
      {"same revision, earlier time", {"Renamed", 5, 99, "z"}, false},
      {"same stamp, writer sorts later", {"Renamed", 5, 100, "bc"}, true},
      {"same stamp, writer sorts earlier", {"Renamed", 5, 100, "ba"}, false},
      {"same stamp, writer a prefix of the local one", {"Renamed", 5, 100, "b"}, false},
      {"same stamp, local writer a prefix of it", {"Renamed", 5, 100, "bb0"}, true},
      {"equal stamp", {"Renamed", 5, 100, "bb"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenRoster r;
    RosterEntry local = entry_of(1, "Laptop");
    local.name = local_name;
    // This merge only plants the local entry; the one under test follows.
    ASSERT_TRUE(r.store->merge({local}, kOlderVersion).has_value());
    RosterEntry in = entry_of(1, "Renamed");
    in.name = c.incoming;
    auto m = r.store->merge({in}, kOlderVersion);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    // The count covers valid incoming entries, not those that won, so it is 1 even where the local
    // name stays.
    EXPECT_EQ(*m, (RosterMergeResult{1, c.takes}));
    const RosterEntry got = r.store->snapshot().entries.at(device_id(1));
    EXPECT_EQ(got.name, c.takes ? c.incoming : local_name);
    // The certificate carries the name, so the two must move together; otherwise the entry would
    // show a name its certificate does not.
    EXPECT_EQ(got.cert_cbor, c.takes ? in.cert_cbor : local.cert_cbor);
    EXPECT_EQ(r.on_disk().entries.at(device_id(1)), got);
  }
}

TEST(RosterMerge, LastActiveIsMergedOnItsOwn) {
  OpenRoster r;
  RosterEntry local = entry_of(1, "Laptop", 5, 100);
  ASSERT_TRUE(r.store->merge({local}, kOlderVersion).has_value());
  RosterEntry in = entry_of(1, "Renamed", 4, 100);  // an older name...
  in.last_active = {kEnrolled + 50, 2, 7, device_id(1)};  // ...but a newer last-active field
  auto m = r.store->merge({in}, kOlderVersion);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->changed);
  const RosterEntry got = r.store->snapshot().entries.at(device_id(1));
  EXPECT_EQ(got.last_active, in.last_active);
  // The newer last-active field must not bring along the older name or its certificate.
  EXPECT_EQ(got.name, local.name);
  EXPECT_EQ(got.cert_cbor, local.cert_cbor);
}

TEST(RosterMerge, LooksAtTheFirst256Entries) {
  OpenRoster r;
  std::vector<RosterEntry> incoming;
  for (std::uint16_t n = 1; n <= 300; ++n) incoming.push_back(entry_of(n));
  Result<RosterMergeResult> m;
  const std::string err = stderr_of([&] { m = r.store->merge(incoming, kOlderVersion); });
  EXPECT_EQ(err, "roster merge: incoming 300 entries exceeds cap 256, truncating\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (RosterMergeResult{256, true}));
  const RosterContents c = r.store->snapshot();
  // The 256 merged entries join this device's own, which is number 0 and was there before: 256 + 1
  // = 257.
  EXPECT_EQ(c.entries.size(), 257u);
  // Number 256 is the last within the cap and 257 the first beyond it, so the cut follows the
  // incoming order.
  EXPECT_TRUE(c.entries.contains(device_id(256)));
  EXPECT_FALSE(c.entries.contains(device_id(257)));
}

TEST(RosterMerge, IncomingRevisionIsClampedToLocalPlus1000) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t local_rev;
    std::uint64_t incoming_rev;
    bool entry_valid;
    std::uint64_t want_rev;
    std::string line;
  };
  // With local revision 7 the limit is 7 + 1000 = 1007, so 5007 is cut and logged while 1007
  // passes silently. From kMax - 10 a plain sum would wrap round to 989, so the limit has to stop
  // at kMax. In the last row the only entry is signed by another account, and the version beside
  // it must not be taken.
  const Case cases[] = {
      {"far ahead", 7, 5007, true, 1007, "roster merge: clamped incoming rosterVersion.rev 5007 \u2192 1007 (local 7)\n"},
      {"just at the limit", 7, 1007, true, 1007, ""},
      {"limit saturates", kMax - 10, kMax, true, kMax, ""},
      {"no valid entry: version kept", 7, 5007, false, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenRoster r;
    write_roster(r.dir.path(), {3, c.local_rev, 10, device_id(0)}, {entry_of(0)});
    auto id = self_identity();
    // The local revision is planted through the file, so a second store is opened to read it.
    auto s = RosterStore::open(r.dir.path(), id, r.clock);
    ASSERT_TRUE(s.has_value());
    const RosterEntry in = entry_of(1, "Phone", 1, kEnrolled, c.entry_valid ? account_key() : other_account_key());
    Result<RosterMergeResult> m;
    std::string err = stderr_of([&] { m = (*s)->merge({in}, {9, c.incoming_rev, 20, device_id(1)}); });
    if (!c.entry_valid) err.clear();  // its drop line is another test's business
    EXPECT_EQ(err, c.line);
    ASSERT_TRUE(m.has_value());
    const RosterVersion got = (*s)->snapshot().version;
    EXPECT_EQ(got.rev, c.want_rev);
    // A clamped version still brings its value: 9 is taken with the revision cut to 1007, and 3
    // stays where no entry was valid.
    EXPECT_EQ(got.value, c.entry_valid ? 9u : 3u);
  }
}

TEST(RosterMerge, NothingNewMeansNoWrite) {
  OpenRoster r;
  ASSERT_TRUE(r.store->merge({entry_of(1)}, kOlderVersion).has_value());
  const RosterContents before = r.store->snapshot();
  fs::remove(r.file());  // any write would bring it back

  RosterEntry foreign = entry_of(2, "Theirs", 1, kEnrolled, other_account_key());
  Result<RosterMergeResult> m;
  // The version given here would beat the local one, but with no valid entry beside it nothing may
  // change.
  const std::string err = stderr_of([&] { m = r.store->merge({foreign}, {99, 99, 99, "z"}); });
  EXPECT_EQ(err, "roster merge: dropped invalid entry " + device_id(2).substr(0, 8) +
                     ": cert verify failed: certificate or TLS pin invalid: cert aid does not match expected "
                     "account pubkey\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (RosterMergeResult{0, false}));

  m = r.store->merge({entry_of(1)}, kOlderVersion);  // equal in every field, older version
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (RosterMergeResult{1, false}));
  // One check covers both merges, since either of them saving would have recreated the file.
  EXPECT_FALSE(fs::exists(r.file()));
  EXPECT_EQ(r.store->snapshot().entries, before.entries);
  EXPECT_EQ(r.store->snapshot().version, before.version);
}

TEST(RosterSyncWire, NamesAreCutTo63BytesOnACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac";
  struct Case {
    std::string name;
    std::string want;
  };
  // The limit counts bytes. 62 letters and a two-byte character make 64, so the whole character
  // goes and 62 bytes remain. 61 + 2 = 63 just fits, and only the "b" is cut. 61 + 3 = 64 is too
  // long again and leaves 61.
  const Case cases[] = {
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + e_acute, std::string(62, 'a')},
      {std::string(61, 'a') + e_acute + "b", std::string(61, 'a') + e_acute},
      {std::string(61, 'a') + euro, std::string(61, 'a')},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RosterEntryWire w = roster_entry_to_sync_wire(entry_of(1));
    // Set on the wire record itself, so that the cut can only come from the conversion back.
    w.displayName.value = c.name;
    auto e = roster_entry_from_sync_wire(w);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name.value, c.want);
  }
}

TEST(RosterSyncWire, ConvertsBackToTheEntryAndRefusesBadHex) {
  const RosterEntry entry = entry_of(1, "Phone", 4, 77);
  const RosterEntryWire w = roster_entry_to_sync_wire(entry);
  EXPECT_EQ(w.deviceId, entry.device_id);
  EXPECT_EQ(w.devicePub, crypto::hex_lower(entry.device_pub));
  EXPECT_EQ(w.certBody, crypto::hex_lower(entry.cert_cbor));
  EXPECT_EQ(w.certSig, crypto::hex_lower(entry.cert_sig));
  EXPECT_EQ(w.displayName, entry.name);
  EXPECT_EQ(w.lastActiveAt, entry.last_active);
  EXPECT_EQ(roster_entry_from_sync_wire(w), entry);

  struct Case {
    const char* what;
    // A member pointer lets each row spoil one hex field while the rest of the record stays valid.
    std::string RosterEntryWire::*field;
    std::string value;
    std::string text;
  };
  // Dropping two digits or adding "00" leaves valid hex of the wrong size, while adding a single
  // "0" makes the number of digits odd.
  const Case cases[] = {
      {"short device key", &RosterEntryWire::devicePub, w.devicePub.substr(2), "roster wire: bad device_pub"},
      {"device key not hex", &RosterEntryWire::devicePub, "g" + w.devicePub.substr(1), "roster wire: bad device_pub"},
      {"odd certificate", &RosterEntryWire::certBody, w.certBody + "0", "roster wire: bad cert_body"},
      {"long signature", &RosterEntryWire::certSig, w.certSig + "00", "roster wire: bad cert_sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RosterEntryWire bad = w;
    bad.*c.field = c.value;
    EXPECT_EQ(roster_entry_from_sync_wire(bad).error(), QvError(ErrorKind::Protocol, c.text));
  }
}

TEST(RosterMergeSync, SkipsMalformedRowsAndMergesTheRest) {
  OpenRoster r;
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  RosterEntryWire good = roster_entry_to_sync_wire(entry_of(1, "Phone", 2, 5));
  // The store is expected to hold this row under the lower-case id, with its name cut to 63 bytes.
  good.deviceId = upper(good.deviceId);
  good.certBody = upper(good.certBody);
  good.displayName.value = std::string(70, 'p');
  RosterEntryWire bad = roster_entry_to_sync_wire(entry_of(2));
  bad.certSig.pop_back();
  // The bad row comes first, so the good one is merged only if the loop carries on after a
  // failure.
  RosterSync sync{{5, 6, 7, device_id(1)}, {bad, good}};

  Result<RosterMergeResult> m;
  const std::string err = stderr_of([&] { m = r.store->merge_sync(sync); });
  EXPECT_EQ(err, "roster merge_sync: dropped malformed wire entry: protocol error: roster wire: bad cert_sig\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (RosterMergeResult{1, true}));
  const RosterContents c = r.store->snapshot();
  EXPECT_EQ(c.version, sync.rosterVersion);
  ASSERT_TRUE(c.entries.contains(device_id(1)));
  EXPECT_EQ(c.entries.at(device_id(1)).name.value, std::string(63, 'p'));
  EXPECT_EQ(r.on_disk().entries, c.entries);

  RosterSync many{{5, 6, 7, device_id(1)}, std::vector<RosterEntryWire>(300, bad)};
  const std::string cap = stderr_of([&] { m = r.store->merge_sync(many); });
  EXPECT_TRUE(cap.starts_with("roster merge_sync: incoming 300 entries exceeds cap 256, truncating\n")) << cap;
  // One line reports the truncation and one each the 256 malformed rows looked at; without the cap
  // there would be 300 of those.
  EXPECT_EQ(std::count(cap.begin(), cap.end(), '\n'), 1 + 256);
}

TEST(RosterAddCert, AddsThroughTheMergeWithARaisedVersion) {
  OpenRoster r;
  const RosterVersion before = r.store->snapshot().version;
  auto added = r.store->add_cert(cert_of(1, "Phone"), 3, 4242);
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(*added);
  const RosterContents c = r.store->snapshot();
  // The version is stamped with the given time and this device as its writer, while the new name
  // below has device 1 as its writer.
  EXPECT_EQ(c.version, (RosterVersion{before.value + 1, before.rev + 1, 4242, device_id(0)}));
  EXPECT_EQ(c.entries.at(device_id(1)).name, (Name{"Phone", 3, 4242, device_id(1)}));
  EXPECT_EQ(r.on_disk().version, c.version);

  fs::remove(r.file());
  Result<bool> foreign;
  const std::string err =
      stderr_of([&] { foreign = r.store->add_cert(cert_of(2, "Theirs", other_account_key()), 1, 1); });
  EXPECT_EQ(err, "roster add_cert: dropped invalid entry " + device_id(2).substr(0, 8) + "\n");
  ASSERT_TRUE(foreign.has_value());
  // A certificate of another account is dropped and reported as false, not as an error; one that
  // cannot be decoded, as below, is an error.
  EXPECT_FALSE(*foreign);
  EXPECT_FALSE(fs::exists(r.file()));

  auto undecodable = r.store->add_cert(SignedCertBody{{0x01}, {}}, 1, 1);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().kind, ErrorKind::Protocol);
}

TEST(RosterUpdateSelf, AlwaysRaisesNameRevisionAndVersionAndSaves) {
  OpenRoster r;
  const RosterContents before = r.store->snapshot();
  // With the file gone, reading the version back from disk further down proves that the update
  // saved it.
  fs::remove(r.file());
  auto u = r.store->update_self(cert_of(0), 9000);
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(*u);
  const RosterContents c = r.store->snapshot();
  EXPECT_EQ(c.entries.at(device_id(0)).name, (Name{"Laptop", 2, 9000, device_id(0)}));
  EXPECT_EQ(c.version, (RosterVersion{before.version.value + 1, before.version.rev + 1, 9000, device_id(0)}));
  EXPECT_EQ(r.on_disk().version, c.version);

  u = r.store->update_self(cert_of(0, "Renamed"), 9001);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(r.store->snapshot().entries.at(device_id(0)).name, (Name{"Renamed", 3, 9001, device_id(0)}));
  // The renewed certificate must reach the disk together with the new name, with body and
  // signature exactly as given.
  EXPECT_EQ(roster_entry_cert(r.on_disk().entries.at(device_id(0))), cert_of(0, "Renamed"));
}

}  // namespace
}  // namespace qv::identity
