/*
 * Exercises the boot repairs against real temporary folders and, for the identity steps, through
 * full session opens. The scratch tests call the reclaim directly with a fixed clock and hand-set
 * modification times, so ages are exact. The others prepare a data folder, open a session and
 * inspect what the open left in the certificate, the link state, the roster and on disk. Hooks
 * joined to the open or the teardown let a test look at, or break, the state between two steps.
 */
#include "core/session/boot_repairs.h"

#include "core/platform/posix/write_atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/accounts/link_state.h"
#include "core/session/session_hooks.h"
#include "core/session/session_test_env_internal.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;
using qv::session::testing::write_text;

// Uses lutimes so that a symbolic link gets the time itself instead of passing it on to its
// target. A failed assertion here returns from this helper only, not from the calling test.
void set_mtime(const fs::path& p, std::uint64_t secs) {
  const timeval times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0);
}

// Each folder that must survive has one reason to do so. With a limit of 3600 seconds, the young
// one is 3599 old and is kept, while the old one is exactly 3600 old, is no longer below the limit
// and is removed.
TEST(BootRepairs, ScratchReclaimKeepsTheYoungTheLiveTheOwnAndLinkTargets) {
  qv::testing::TempDir tmp;
  const std::uint64_t now = 2'000'000'000;
  const pid_t dead = qv::session::testing::reaped_child_pid();
  const auto dead_name = [&](std::string tail) { return "qv-dataplane-" + std::to_string(dead) + "-" + tail; };
  const fs::path young = tmp / dead_name("young");
  const fs::path old = tmp / dead_name("old");
  const fs::path own = tmp / ("qv-dataplane-" + std::to_string(::getpid()) + "-x");
  const fs::path live = tmp / ("qv-dataplane-1-init");  // pid 1 is always alive
  const fs::path target = tmp / "precious";
  for (const auto& d : {young, old, own, live, target}) fs::create_directories(d);
  write_text(target / "keep", "x");
  // The link sits inside a folder that will be deleted, which proves that the deletion does not
  // reach through it to the target's contents.
  fs::create_directory_symlink(target, old / "link");
  // This link carries a dead process's scratch name and is made 7200 seconds old below, so being a
  // link is all that saves it.
  fs::create_directory_symlink(target, tmp / dead_name("link"));
  // Times are set after the folders have been filled, because creating an entry in a folder
  // updates that folder's modification time.
  for (const auto& d : {young}) set_mtime(d, now - 3599);
  // The own and live folders are made old enough to be removed, so that their process ids alone
  // must protect them.
  for (const auto& d : {old, own, live}) set_mtime(d, now - 3600);
  set_mtime(tmp / dead_name("link"), now - 7200);

  qv::testing::LogCapture logs;
  EXPECT_EQ(reclaim_dataplane_scratch(tmp.path(), now, ::getpid()), 1u);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(target / "keep"));
  EXPECT_TRUE(fs::is_symlink(tmp / dead_name("link")));
  // The capture renders fields as text with a leading space, so the count of one removed folder is
  // matched as " removed=1".
  bool logged = false;
  for (const auto& e : logs.events())
    logged |= e.message == "reclaimed data-plane scratch dirs left by a prior run" && e.fields == " removed=1";
  EXPECT_TRUE(logged);
}

// A folder named after its process and that process's start time is taken
// at once, whatever its age, when the process is gone or its id now belongs
// to another process; the folder of a process that runs is never touched.
TEST(BootRepairs, ScratchOfAKilledProcessIsReclaimedAtOnceAndALiveOnesNever) {
  qv::testing::TempDir tmp;
  const std::uint64_t now = 2'000'000'000;
  const auto init_started = platform::process_start_ticks(1);
  ASSERT_TRUE(init_started) << "pid 1's start time cannot be read";
  const pid_t dead = qv::session::testing::reaped_child_pid();
  struct Case {
    std::string name;
    bool kept;
  };
  // The first case pairs a dead process id with a readable start time. The second gives pid 1 a
  // start one tick later than its real one, which must count as another process. The last two name
  // running processes with their true start times.
  const std::vector<Case> cases{
      {"qv-dataplane-" + std::to_string(dead) + "-t" + std::to_string(*init_started) + "-00aa", false},
      {"qv-dataplane-1-t" + std::to_string(*init_started + 1) + "-00bb", false},  // the id reused
      {"qv-dataplane-1-t" + std::to_string(*init_started) + "-00cc", true},
      {"qv-dataplane-" + platform::own_owner_tag() + "-00dd", true},
  };
  for (const auto& c : cases) {
    fs::create_directories(tmp / c.name);
    write_text(tmp / c.name / "big.bin.part", "plaintext");
    // Set after the file is written, which would otherwise move the folder's time to the real
    // clock. With an age of zero, the age rule would keep all four folders, so the two removals
    // must come from the owner check.
    set_mtime(tmp / c.name, now);  // just written: no age rule applies
  }
  EXPECT_EQ(reclaim_dataplane_scratch(tmp.path(), now, ::getpid()), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), c.kept) << c.name;
}

TEST(BootRepairs, TheOpenRemovesTheClipboardStaging) {
  SessionEnv env;
  fs::create_directories(env.data_dir() / "clipboard" / "item");
  write_text(env.data_dir() / "clipboard" / "item" / "f", "x");
  // The cleanup is not called directly: the test shows that opening the session runs it, and that
  // a staging folder with nested content goes as a whole.
  ASSERT_TRUE(env.open());
  EXPECT_FALSE(fs::exists(env.data_dir() / "clipboard"));
}

// Needs an installed identity with a readable certificate; both are dereferenced without a check.
std::string cert_type(CoreSession& core) {
  auto id = core.identity().get();
  return identity::decode_cert_body(id->self_cert.body)->type;
}

TEST(BootRepairs, DeviceTypeHealAndPublication) {
  struct Case {
    std::string stored;
    std::string after;
  };
  // The third case shows that the match is case-sensitive: "Tablet" becomes "desktop", while
  // "tablet" is left as it is and published unchanged.
  for (const auto& c : std::vector<Case>{{"mobile", "desktop"}, {"Tablet", "desktop"}, {"tablet", "tablet"}}) {
    SCOPED_TRACE(c.stored);
    SessionEnv env;
    env.provision_account(c.stored);
    auto core = env.open();
    ASSERT_TRUE(core);
    EXPECT_EQ(cert_type(*core), c.after);
    const std::string id = core->identity().current_device_id()->text();
    const auto link = accounts::load_link_state(*core);
    EXPECT_EQ(link.profile.fields.at("device." + id + ".device_type").value, c.after);
    EXPECT_EQ(link.profile.fields.at("device." + id + ".os").value, "linux");
    // The roster is compared only where a heal took place, since the repair updates the own entry
    // only after re-signing.
    if (c.after != c.stored) {
      const auto roster = core->roster()->snapshot();
      const auto& self = roster.entries.at(id);
      EXPECT_EQ(identity::decode_cert_body(self.cert_cbor)->type, "desktop");
    }
  }
}

// The nearby identity's device id: what the key store holds before and
// without an account.
std::string nearby_device_id(CoreSession& core) {
  auto nearby = identity::keystore_nearby_identity(core.keystore());
  // A failed lookup returns a text starting with "(none", so that the tests can detect it and
  // print the reason instead of crashing.
  if (!nearby) return "(none: " + nearby.error().text + ")";
  return identity::DeviceId::of_key(nearby->device_public).text();
}

TEST(BootRepairs, ARevokedDeviceIsWipedAndGetsAFreshNearbyIdentity) {
  SessionEnv env;
  std::string old_nearby;
  // Marked revoked in the session that provisioned it: no open has yet
  // healed its "mobile" certificate or published its profile fields.
  env.provision_account("mobile", [&](CoreSession& core) {
    old_nearby = nearby_device_id(core);
    auto link = accounts::load_link_state(core);
    link.revoked = true;
    ASSERT_TRUE(accounts::write_link_state(core, link).has_value());
  });
  // Gives the wipe an address book to remove; its timestamp comes from the test clock, so the
  // entry is not stale when the session loads it.
  write_text(env.data_dir() / "lan_addr_book.json",
             R"({"entries":{"d":{"ip":"10.0.0.2","ts":)" + std::to_string(env.clock().unix_ms()) + "}}}");
  // Right after the heal and publication step, before the wipe (of this open
  // only: the later one has no certificate left).
  std::optional<std::string> type_before_wipe;
  std::vector<std::string> published;
  // The hook records once: the second open finds type_before_wipe set and returns early. Looking
  // at this point is necessary because after the wipe there is no certificate left to show whether
  // it was re-signed.
  env.hooks().join({HookPoint::Open, 22, "look before the wipe", [&](CoreSession& core) -> Status {
                      if (type_before_wipe || !core.identity().installed()) return {};
                      type_before_wipe = cert_type(core);
                      const auto link = accounts::load_link_state(core);
                      for (const auto& [key, field] : link.profile.fields)
                        if (key.starts_with("device.")) published.push_back(key);
                      return {};
                    }});
  auto core = env.open();
  ASSERT_TRUE(core);
  EXPECT_EQ(type_before_wipe, "mobile") << "a revoked device re-signed its certificate";
  EXPECT_EQ(published, std::vector<std::string>{}) << "a revoked device published its profile fields";
  EXPECT_TRUE(core->revoked_mark().load());
  EXPECT_FALSE(core->identity().installed());
  const std::string fresh = nearby_device_id(*core);
  EXPECT_FALSE(fresh.starts_with("(none")) << fresh;
  // The difference matters as much as the presence: keeping the old nearby id would let the wiped
  // device be recognised as the same one.
  EXPECT_NE(fresh, old_nearby);
  EXPECT_TRUE(core->friends().lan_book.with([](const auto& b) { return b.empty(); }));
  EXPECT_FALSE(fs::exists(env.data_dir() / "lan_addr_book.json"));
  EXPECT_FALSE(fs::exists(env.data_dir() / "self_cert.bin"));
  EXPECT_FALSE(fs::exists(env.data_dir() / "server_link.json"));
  // The key store file must exist even after a wipe, since it holds the newly minted nearby
  // identity.
  EXPECT_TRUE(fs::exists(env.data_dir() / "keystore.bin"));
  // The first session is closed before the next open, so the second one has to read the identity
  // back from disk.
  core.reset();
  // The next open is a fresh nearby-only device with the identity the wipe minted.
  auto again = env.open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->identity().installed());
  EXPECT_EQ(nearby_device_id(*again), fresh);
}

TEST(BootRepairs, AFailedWipeAtBootIsRetriedAtTheNextOpen) {
  SessionEnv env;
  env.provision_account();
  {
    // This open is an ordinary one that only stores the revoked flag. The block ends the session,
    // so the flag is first acted on by the next open.
    auto core = env.open();
    auto link = accounts::load_link_state(*core);
    link.revoked = true;
    ASSERT_TRUE(accounts::write_link_state(*core, link).has_value());
  }
  // The teardown runs just before the wipe: it puts a folder where
  // keystore.bin was, so removing keystore.bin fails.
  const fs::path keystore = env.data_dir() / "keystore.bin";
  const fs::path kept = env.scratch() / "keystore.bin.kept";
  // The hook captures this by reference, so clearing it later lets the same hook stand aside for
  // the retry.
  bool block = true;
  env.hooks().join({HookPoint::SignOutTeardown, 0, "block the wipe", [&](CoreSession&) -> Status {
                      if (!block) return {};
                      fs::rename(keystore, kept);
                      fs::create_directories(keystore / "x");
                      return {};
                    }});
  qv::testing::LogCapture logs;
  {
    auto core = env.open();
    ASSERT_TRUE(core);
    // The mark was clear before this attempt, so the failed wipe puts it back to clear, and the
    // account remains installed.
    EXPECT_FALSE(core->revoked_mark().load());
    EXPECT_TRUE(core->identity().installed());
  }
  EXPECT_EQ(logs.count("revoked device wipe at boot failed \xe2\x80\x94 retried at next boot"), 1u);
  // The real key store is put back before the retry, so the last open meets the same revoked
  // account with nothing in its way.
  fs::remove_all(keystore);
  fs::rename(kept, keystore);
  block = false;
  auto core = env.open();
  ASSERT_TRUE(core);
  EXPECT_FALSE(core->identity().installed());
  EXPECT_TRUE(core->revoked_mark().load());
}

}  // namespace
}  // namespace qv::session
