/*
 * Exercises opening, listing, saving and sharing a roster through real files in temporary folders,
 * with a manual clock and certificates signed by fixture accounts. A typical test prepares a
 * roster file or an identity, opens a store on the folder, and compares the snapshot in memory
 * with a fresh decode of the file, so a change that reached one but not the other shows up. Fake
 * identity and member sources steer calls into their error paths. The read-only folder test also
 * lowers the calling thread's capabilities, and the concurrency test runs eight writers against a
 * thread that keeps reading the file.
 */
#include "core/identity/roster/roster_store.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/identity/cert/cert_body.h"
#include "core/identity/roster/roster_member_list.h"
#include "core/identity/roster/roster_shared.h"
#include "core/identity/roster/roster_test_fixtures_internal.h"
#include "testing/log_capture.h"

namespace qv::identity {
namespace {

using namespace qv::identity::testing;
namespace fs = std::filesystem;

TEST(RosterOpen, FirstOpenWritesOnlyThisDevice) {
  OpenRoster r;
  ASSERT_TRUE(r.store);
  const RosterContents c = r.store->snapshot();
  const auto now = static_cast<std::int64_t>(kNow);
  // The same result as next_roster_version applied to a zero version: value 1, rev 1, the clock's
  // time and the own id.
  EXPECT_EQ(c.version, (RosterVersion{1, 1, now, device_id(0)}));
  ASSERT_EQ(c.entries.size(), 1u);
  const RosterEntry& own = c.entries.at(device_id(0));
  EXPECT_EQ(own.name, (VersionedField<std::string>{"Laptop", 1, now, device_id(0)}));
  // Value and ts are both the certificate's issue time, not the clock, whereas the name above is
  // stamped with the clock.
  EXPECT_EQ(own.last_active, (VersionedField<std::int64_t>{kEnrolled, 1, kEnrolled, device_id(0)}));
  EXPECT_EQ(roster_entry_cert(own), cert_of(0));
  EXPECT_EQ(r.store->self_device_id(), device_id(0));

  EXPECT_EQ(r.on_disk().version, c.version);
  EXPECT_EQ(r.on_disk().entries, c.entries);
  struct stat st{};
  ASSERT_EQ(::stat(r.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the roster is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(r.dir.path()), fs::directory_iterator()), 1);
}

TEST(RosterOpen, RefreshesTheOwnEntryFromTheCertificate) {
  const auto now = static_cast<std::int64_t>(kNow);
  struct Case {
    const char* what;
    VersionedField<std::string> stored_name;
    VersionedField<std::string> want;
  };
  // The refreshed name keeps the stored rev, raised to at least 1, and takes the clock as ts. In
  // the last case both stamps have rev 7, so ts decides: now + 1 beats now and the stored name
  // "Old" survives.
  const Case cases[] = {
      {"revision kept, name and time renewed", {"Old", 7, 5, device_id(0)}, {"Laptop", 7, now, device_id(0)}},
      {"revision 0 becomes 1", {"Old", 0, 5, device_id(0)}, {"Laptop", 1, now, device_id(0)}},
      {"a stored name written later stays", {"Old", 7, now + 1, device_id(0)}, {"Old", 7, now + 1, device_id(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::testing::TempDir dir;
    qv::testing::ManualClock clock{kNow};
    RosterEntry stored = entry_of(0, "Old", 1, 5);
    stored.name = c.stored_name;
    // Rev 40 would win any last-writer-wins comparison against the expected rev 1, so this shows
    // that the own last_active is replaced rather than merged.
    stored.last_active = {kNow + 99, 40, 9, device_id(3)};
    write_roster(dir.path(), {3, 3, 3, device_id(0)}, {stored});
    auto id = self_identity();
    auto s = RosterStore::open(dir.path(), id, clock);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    const RosterEntry own = (*s)->snapshot().entries.at(device_id(0));
    EXPECT_EQ(own.name, c.want);
    // Everything else always comes from the certificate.
    EXPECT_EQ(own.last_active, (VersionedField<std::int64_t>{kEnrolled, 1, kEnrolled, device_id(0)}));
    EXPECT_EQ(roster_entry_cert(own), cert_of(0));
    // Renewing the own entry on open does not advance the roster version.
    EXPECT_EQ((*s)->snapshot().version, (RosterVersion{3, 3, 3, device_id(0)}));
  }
}

TEST(RosterOpen, DropsEntriesThatFailTheCheckAndRewritesTheFile) {
  OpenRoster r;
  RosterEntry foreign = entry_of(2, "Theirs", 1, kEnrolled, other_account_key());
  RosterEntry wrong_id = entry_of(3);
  // The certificate still names device 3, so the id and the certificate disagree; the log line is
  // then expected under the entry's id, device 4.
  wrong_id.device_id = device_id(4);
  RosterEntry wrong_pub = entry_of(5);
  wrong_pub.device_pub = device_key(6).public_key;
  RosterEntry bad_sig = entry_of(7);
  bad_sig.cert_sig[10] ^= 1;
  const RosterEntry good = entry_of(1);
  // The six entries carry the distinct ids 0, 1, 2, 4, 5 and 7. Two entries with one id would
  // collapse in write_roster's map and the count of dropped entries would no longer fit.
  write_roster(r.dir.path(), {2, 2, 2, device_id(0)}, {entry_of(0), good, foreign, wrong_id, wrong_pub, bad_sig});

  ::testing::internal::CaptureStderr();
  auto id = self_identity();
  auto s = RosterStore::open(r.dir.path(), id, r.clock);
  // Ends the capture before the first ASSERT, which could return from the test and leave stderr
  // redirected for the tests after it.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.has_value()) << s.error().text;

  const std::string cut_foreign = device_id(2).substr(0, 8), cut_wrong_id = device_id(4).substr(0, 8);
  for (const std::string line : {
           "roster open: dropped foreign/invalid entry " + cut_foreign +
               ": cert verify failed: certificate or TLS pin invalid: cert aid does not match expected account pubkey\n",
           "roster open: dropped foreign/invalid entry " + cut_wrong_id + ": device_id key does not match cert did\n",
           "roster open: dropped foreign/invalid entry " + device_id(5).substr(0, 8) +
               ": entry device_pub does not match cert did\n",
           "roster open: dropped foreign/invalid entry " + device_id(7).substr(0, 8) +
               ": cert verify failed: certificate or TLS pin invalid: cert signature verification failed\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
  }
  // Four lines for four dropped entries: the two good ones must not be logged.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4);
  auto keys = [](const RosterContents& c) {
    std::set<std::string> k;
    for (const auto& [id, e] : c.entries) k.insert(id);
    return k;
  };
  const std::set<std::string> want{device_id(0), device_id(1)};
  EXPECT_EQ(keys((*s)->snapshot()), want);
  EXPECT_EQ(keys(r.on_disk()), want);
}

// Fails at one of two points: with `key_fails` the account key lookup reports a Keystore error,
// otherwise the key is returned and the certificate lookup reports NoAccount. Together the two
// settings cover both calls that open can see fail.
class FailingIdentity final : public RosterIdentity {
 public:
  explicit FailingIdentity(bool key_fails) : key_fails_(key_fails) {}
  Result<crypto::Ed25519PublicKey> account_public_key() const override {
    if (key_fails_) return fail(ErrorKind::Keystore, "keystore locked");
    return account_key().public_key;
  }
  Result<SignedCertBody> self_cert() const override { return fail(ErrorKind::NoAccount); }

 private:
  bool key_fails_;
};

TEST(RosterOpen, Refusals) {
  qv::testing::TempDir dir;
  qv::testing::ManualClock clock{kNow};
  fs::create_directory(dir / "in_dir");
  // A folder under the roster's own name exists but cannot be read as a file, which differs from a
  // missing file, where open starts a new roster.
  fs::create_directory(dir / "in_dir" / kRosterFileName);
  const FixedRosterIdentity other_account(other_account_key().public_key, cert_of(0));
  const FixedRosterIdentity undecodable(account_key().public_key, SignedCertBody{{0xa0}, {}});
  struct Case {
    const char* what;
    // Some cases bind this reference to a temporary. Braced initialization of an aggregate extends
    // such a temporary to the lifetime of `cases`; with a constructor on Case the references would
    // dangle before the loop runs.
    const RosterIdentity& identity;
    fs::path dir;
    QvError want;
  };
  const Case cases[] = {
      {"key store error", FailingIdentity(true), dir.path(), {ErrorKind::Keystore, "keystore locked"}},
      {"identity error", FailingIdentity(false), dir.path(), {ErrorKind::NoAccount}},
      {"own certificate of another account", other_account, dir.path(),
       {ErrorKind::Internal, "roster open: self-cert aid != account_pub"}},
      {"own certificate does not decode", undecodable, dir.path(),
       {ErrorKind::Protocol, "CertBody CBOR must have 6 fields, got 0"}},
      {"roster.bin is a folder", self_identity(), dir / "in_dir", {ErrorKind::Io, "read roster: Is a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = RosterStore::open(c.dir, c.identity, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want) << r.error().text;
  }
  // The cases that use the top folder must fail before a roster file is written there.
  EXPECT_FALSE(fs::exists(dir / kRosterFileName));
}

TEST(RosterLists, DeviceListPutsThisDeviceFirstThenIdsAscending) {
  OpenRoster r;
  // Added out of order on purpose. value_or(false) makes an error and a returned false fail alike.
  for (std::uint16_t n : {4, 1, 3, 2, 5}) ASSERT_TRUE(r.store->add_cert(cert_of(n), 1, kEnrolled).value_or(false));
  std::vector<std::string> others;
  for (std::uint16_t n = 1; n <= 5; ++n) others.push_back(device_id(n));
  // Ids are hex texts derived from public keys, so their order does not follow `n` and the
  // expected order has to be sorted.
  std::sort(others.begin(), others.end());

  const auto list = roster_device_list(*r.store);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0], cert_of(0));
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(key_id_hex(decode_cert_body(list[i + 1].body)->did), others[i]);
  }
}

// Stands in for the source of the current roster and the revoked ids. A null `roster` plays the
// part of having no account; both fields are public so that a test can set them between calls.
class FakeMembers final : public RosterMemberSource {
 public:
  Result<std::shared_ptr<RosterStore>> current_roster() const override {
    if (!roster) return fail(ErrorKind::NoAccount);
    return roster;
  }
  std::set<std::string> revoked_devices() const override { return revoked; }
  std::shared_ptr<RosterStore> roster;
  std::set<std::string> revoked;
};

TEST(RosterLists, MemberListLeavesOutRevokedDevices) {
  OpenRoster r;
  for (std::uint16_t n : {1, 2, 3}) ASSERT_TRUE(r.store->add_cert(cert_of(n), 1, kEnrolled).value_or(false));
  FakeMembers src;
  EXPECT_EQ(roster_member_list(src).error(), QvError(ErrorKind::NoAccount));

  // Ownership moves to the shared pointer and r.store is null from here on, so the rest of the
  // test goes through src.roster.
  src.roster = std::move(r.store);
  std::string upper = device_id(2);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The upper-case id checks that revocation ignores case. Device 9 is not in the roster, so of
  // two revoked ids one is counted as skipped: devices 0 to 3 less device 2 leave n=3.
  src.revoked = {upper, device_id(9)};
  qv::testing::LogCapture logs;
  auto members = roster_member_list(src);
  ASSERT_TRUE(members.has_value());
  std::vector<SignedCertBody> want = roster_device_list(*src.roster);
  std::erase(want, cert_of(2));
  EXPECT_EQ(*members, want);
  const auto events = logs.events();
  auto it = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.message == "roster: member list"; });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->level, log::Level::Debug);
  EXPECT_EQ(it->target, "qv::svc::identity");
  EXPECT_EQ(it->fields, " n=3 revoked_skipped=1");
}

TEST(RosterLists, AnUndecodableCertificateIsLeftOutOrKeptInItsPlace) {
  SignedCertBody cut = cert_of(2);
  cut.body.resize(cut.body.size() / 2);
  // Guards the setup: if half a body still decoded, both cases below would test nothing.
  ASSERT_FALSE(decode_cert_body(cut.body));
  const std::vector<SignedCertBody> certs = {cert_of(1), cut, cert_of(3), cert_of(4)};
  const std::set<std::string> revoked = {device_id(3)};
  const struct {
    UndecodableCert undecodable;
    std::vector<SignedCertBody> want;
  } cases[] = {
      {UndecodableCert::LeftOut, {cert_of(1), cert_of(4)}},
      {UndecodableCert::Kept, {cert_of(1), cut, cert_of(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.undecodable));
    EXPECT_EQ(roster_members_of(certs, revoked, c.undecodable), c.want);
  }
}

// Root writes anywhere; dropping the capabilities that let it makes the
// folder's mode bits apply here as they do for a user.
class WithoutFileOverrides {
 public:
  // Capability version 3 spreads its bits over two 32-bit records, hence the arrays of two. The
  // header's pid stays 0, which means the calling thread, so other threads keep their
  // capabilities.
  WithoutFileOverrides() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    ok_ = ::syscall(SYS_capget, &hdr_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // The three capabilities have numbers below 32 and so sit in the first record. Their permitted
    // bits are left alone; without them the destructor could not raise the effective ones again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    ok_ = ::syscall(SYS_capset, &hdr_, reduced) == 0;
  }
  ~WithoutFileOverrides() {
    // With ok_ false nothing was changed, so there is nothing to restore.
    if (ok_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  WithoutFileOverrides(const WithoutFileOverrides&) = delete;
  WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// Tests by trying, because mode bits alone do not tell what a privileged process may do. O_EXCL
// makes the call fail rather than open a file that already has the probe's name.
bool can_create_in(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

TEST(RosterOpen, ReadOnlyFolderStillOpensAndLaterChangesReportTheSaveError) {
  OpenRoster r;
  ASSERT_TRUE(r.store->add_cert(cert_of(1), 1, kEnrolled).value_or(false));
  const crypto::Bytes before = read_file(r.file());
  r.store.reset();

  // Read and execute still allow the roster to be found and read; without write permission no file
  // can be created or renamed in the folder.
  fs::permissions(r.dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  {
    WithoutFileOverrides guard;
    if (can_create_in(r.dir.path())) {
      // The folder is made writable again before skipping, so that its contents can be removed
      // afterwards.
      fs::permissions(r.dir.path(), fs::perms::owner_all);
      GTEST_SKIP() << "cannot make a folder read-only for this process";
    }
    qv::testing::LogCapture logs;
    auto id = self_identity();
    // A later clock gives the own name a newer ts, so open has a change that it must try to save.
    r.clock.advance(1000);
    auto s = RosterStore::open(r.dir.path(), id, r.clock);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    EXPECT_EQ(logs.count("roster open: save failed, continuing with the roster in memory"), 1u);
    EXPECT_EQ((*s)->snapshot().entries.size(), 2u);

    // A change is kept in memory, its failed save reported, the file untouched.
    auto changed = (*s)->add_cert(cert_of(2), 1, kEnrolled);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().kind, ErrorKind::Io);
    EXPECT_EQ(changed.error().text, "write roster: Permission denied");
    EXPECT_EQ((*s)->snapshot().entries.size(), 3u);
    EXPECT_EQ(read_file(r.file()), before);
    // Keeps the store alive beyond this block, where the guard restores the capabilities and a
    // save can succeed.
    r.store = std::move(*s);
  }
  fs::permissions(r.dir.path(), fs::perms::owner_all);
  // The next save writes the whole roster, earlier changes included.
  ASSERT_TRUE(r.store->update_self(cert_of(0), static_cast<std::int64_t>(kNow) + 2000).has_value());
  EXPECT_EQ(r.on_disk().entries, r.store->snapshot().entries);
}

TEST(RosterSave, ConcurrentChangesNeverPutAnOlderSnapshotOnDisk) {
  OpenRoster r;
  const SignedCertBody own = cert_of(0);
  std::vector<SignedCertBody> certs;
  // Built before the threads start because cert_of reaches device_key, whose static map has no
  // lock.
  for (std::uint16_t n = 1; n <= 16; ++n) certs.push_back(cert_of(n));
  // A reader that watches the file: every snapshot it sees must be at least
  // as new as the one before.
  std::atomic<bool> done{false};
  // Needs no atomic: the watcher alone writes it, and it is read after the watcher is joined.
  std::uint64_t went_back = 0;
  std::thread watcher([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      auto d = decode_roster_file(read_file(r.file()));
      // A read that does not decode is retried and not counted, so the test judges the order of
      // snapshots alone.
      if (!d) continue;
      if (d->version.rev < last) ++went_back;
      last = std::max(last, d->version.rev);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(r.store->update_self(own, static_cast<std::int64_t>(kNow) + i).has_value());
        // True for i = 0 and i = 8, so thread t adds certs 2t and 2t + 1. Eight threads cover
        // indexes 0 to 15 once each, which with the own entry gives the 17 below.
        if (i % 8 == 0) ASSERT_TRUE(r.store->add_cert(certs[t * 2 + i / 8], 1, kEnrolled).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Set after the writers have finished; the watcher loops until then, so joining it earlier would
  // hang.
  done = true;
  watcher.join();
  EXPECT_EQ(went_back, 0u);
  const RosterContents mem = r.store->snapshot();
  EXPECT_EQ(mem.entries.size(), 17u);
  // The first open left rev 1 and 8 threads made 16 updates each, so a lost update would show as
  // less than 129.
  EXPECT_EQ(mem.entries.at(device_id(0)).name.rev, 1u + 128u);
  const RosterContents disk = r.on_disk();
  EXPECT_EQ(disk.version, mem.version);
  EXPECT_EQ(disk.entries, mem.entries);
}

TEST(RosterSave, AFailedRenameLeavesNoTemporaryFile) {
  OpenRoster r;
  fs::remove(r.file());
  // A regular file cannot be renamed over a folder, so the save gets as far as its last step and
  // fails there.
  fs::create_directories(r.file() / "occupied");
  auto changed = r.store->add_cert(cert_of(1), 1, kEnrolled);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), QvError(ErrorKind::Io, "rename roster: Is a directory"));
  // The one entry is the folder made above; the iterator does not descend, so "occupied" is not
  // counted.
  EXPECT_EQ(std::distance(fs::directory_iterator(r.dir.path()), fs::directory_iterator()), 1);
}

TEST(RosterShared, OpensOnceAndKeepsNothingAfterAFailure) {
  qv::testing::TempDir dir;
  qv::testing::ManualClock clock{kNow};
  RosterSlot slot;
  // The failure must leave the slot empty, or the good identity in the next call would not get a
  // roster.
  auto failed = roster_shared(slot, dir.path(), FailingIdentity(true), clock);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Keystore);

  auto a = roster_shared(slot, dir.path(), self_identity(), clock);
  ASSERT_TRUE(a.has_value()) << a.error().text;
  // A cached roster is handed out without asking the identity again.
  auto b = roster_shared(slot, dir.path(), FailingIdentity(true), clock);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  slot.clear();
  // Once cleared, the slot has to open again, so the failing identity is asked and its error
  // returns.
  EXPECT_FALSE(roster_shared(slot, dir.path(), FailingIdentity(true), clock).has_value());
}

}  // namespace
}  // namespace qv::identity
