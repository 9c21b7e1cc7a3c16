/*
 * Runs the local wipe against a test identity environment and checks what is left: files in the
 * folder, the identity slot, the key store item and the captured log. One test goes through the
 * causes on a fully populated device, one blocks the removal of the key store file, and one wipes
 * an empty device while some participants fail. A recorder joined as the participants shows which
 * stages ran and in what order.
 */
#include "core/identity/wipe/wipe_local_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/identity/keystore/keystore_access.h"
#include "core/identity/state/identity_open.h"
#include "core/identity/state/identity_test_env_internal.h"
#include "core/identity/state/provisioning.h"
#include "testing/log_capture.h"

namespace qv::identity {
namespace {

namespace fs = std::filesystem;
using qv::identity::testing::IdentityEnv;
using qv::identity::testing::put_file;
using qv::identity::testing::seed_of;

// Looks at the top level only and returns a set, so comparisons don't depend on directory order.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Every file a device of an account may have, plus some the wipe must leave.
const std::set<std::string> kAccountFiles = {
    "keystore.bin.v1", "contacts.json", "friend_labels.json", "groups.json", "group_sends.json",
    "transfer_history.json", "pending_sends.json", "answered_offers.json", "shares.json", "roster.bin",
    "rotations.bin", "account_id.bin", "lan_addr_book.json", "proven_devices.json", "server_link.json",
    "account_unfinished", "friend_devices.", "friend_devices.0123abcd.json", "pairings.bin"};
const std::set<std::string> kPreferenceFiles = {"app_settings.json", "retention_prefs.json", "clipboard_prefs.json"};
// "friend_devices" is a near miss: it lacks the dot of the prefix the wipe matches, so it must
// stay.
const std::set<std::string> kUntouched = {"friend_devices", "error-journal.jsonl", "trace-journal.jsonl.1",
                                          "unrelated.json"};

// The joined steps capture this recorder by pointer, so it must stay alive and in place until the
// wipe returns.
struct Recorder {
  std::vector<std::string> calls;
  void join_all(WipeParticipants& p) {
    // The stages are listed in the reverse of their running order, so the calls come out right
    // only if the wipe orders by stage. Contacts stands before groups within one stage, which
    // checks that join order is kept there.
    const std::pair<WipeStage, const char*> stages[] = {
        {WipeStage::ResetAppSettings, "app-settings"}, {WipeStage::ResetClipboard, "clipboard"},
        {WipeStage::RestartDiscovery, "discovery-restart"}, {WipeStage::NotifyFriends, "friends"},
        {WipeStage::EndPairings, "pairings"}, {WipeStage::RefeedDiscovery, "refeed"},
        {WipeStage::ResetLinkMemo, "link-memo"}, {WipeStage::ResetAccountStores, "contacts"},
        {WipeStage::ResetAccountStores, "groups"}, {WipeStage::StopLiveServices, "signalling"},
    };
    for (const auto& [stage, name] : stages)
      p.join(stage, name, [this, n = std::string(name)](WipeCause) -> Status {
        calls.push_back(n);
        return {};
      });
  }
};

TEST(WipeLocalIdentity, RemovesWhatEachCauseRemovesAndKeepsTheRest) {
  const struct {
    WipeCause cause;
    const char* name;
    bool keeps_prefs;
  } causes[] = {
      {WipeCause::SignOut, "sign_out", false},       {WipeCause::Delete, "delete", false},
      {WipeCause::Discard, "discard", true},         {WipeCause::RecoveryRefused, "recovery_refused", true},
      {WipeCause::ResetFailed, "reset_failed", true}, {WipeCause::BootParked, "boot_parked", false},
      {WipeCause::Revoked, "revoked", false},
  };
  // Each cause gets a fresh environment, since a wipe leaves nothing for the next round to remove.
  for (const auto& c : causes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wipe_cause_name(c.cause), c.name);
    IdentityEnv env;
    ASSERT_TRUE(install_device_identity(env.ctx(), seed_of(0x5e), std::string(64, 'e'), "Desk", "desktop"));
    // Only missing files are filled in, so whatever installing the identity wrote keeps its real
    // content.
    for (const auto& set : {kAccountFiles, kPreferenceFiles, kUntouched})
      for (const auto& f : set)
        if (!fs::exists(env.dir() / f)) put_file(env.dir() / f);
    const auto before = env.slot().generation();
    // One item must exist here, or the count of zero after the wipe would prove nothing.
    ASSERT_EQ(env.host().item_count(), 1u);

    WipeParticipants participants;
    Recorder rec;
    rec.join_all(participants);
    qv::testing::LogCapture logs;
    ASSERT_TRUE(wipe_local_identity(env.ctx(), participants, c.cause));

    // The exact comparison also covers files in none of the sets: keystore.bin or a leftover
    // temporary file would make it fail.
    std::set<std::string> want = kUntouched;
    if (c.keeps_prefs) want.insert(kPreferenceFiles.begin(), kPreferenceFiles.end());
    EXPECT_EQ(listing(env.dir()), want);
    std::vector<std::string> order = {"signalling", "contacts", "groups", "link-memo", "refeed",
                                      "pairings",   "friends",  "discovery-restart"};
    // The last two stages run only when preferences are reset, so a cause that keeps them ends at
    // discovery-restart.
    if (!c.keeps_prefs) order.insert(order.end(), {"clipboard", "app-settings"});
    EXPECT_EQ(rec.calls, order);

    EXPECT_FALSE(env.slot().installed());
    // Exactly one step: the wipe clears the slot once, whatever the cause.
    EXPECT_EQ(env.slot().generation(), before + 1);
    EXPECT_FALSE(keystore_nearby_identity(env.keystore()));
    EXPECT_EQ(env.host().item_count(), 0u);
    const auto events = logs.events();
    const auto wiped = std::ranges::find(events, std::string("account revoke: wiped"), &log::CapturedEvent::message);
    ASSERT_NE(wiped, events.end());
    // The log carries only the first 8 of the 64 characters of the account id.
    EXPECT_EQ(wiped->fields, std::string(" account_id=eeeeeeee cause=") + c.name);

    // The next nearby identity starts a new key store under a new key item.
    ASSERT_TRUE(ensure_nearby_identity(env.keystore()));
    EXPECT_EQ(env.host().item_count(), 1u);
    // Reopening checks the state kept on disk: the new key store must not bring the wiped account
    // back.
    env.reopen();
    EXPECT_FALSE(keystore_has_account(env.keystore()));
  }
}

TEST(WipeLocalIdentity, AKeyStoreThatCannotBeRemovedStopsTheWipeBeforeAnythingIsLost) {
  IdentityEnv env;
  ASSERT_TRUE(install_device_identity(env.ctx(), seed_of(0x5e), std::nullopt, "Desk", "desktop"));
  // Taken before the wipe, to compare with the slot after the failure and again after the restore.
  const auto state = env.slot().get();
  put_file(env.dir() / "contacts.json");
  // Swap the file for a folder of that name that unlink refuses.
  const fs::path ks = env.dir() / "keystore.bin";
  fs::rename(ks, env.dir() / "keystore.saved");
  // On Linux, unlink on a directory fails with EISDIR, which is where the expected error text
  // comes from. A missing file would not do, because the wipe accepts ENOENT.
  fs::create_directories(ks / "x");

  WipeParticipants participants;
  Recorder rec;
  rec.join_all(participants);
  EXPECT_EQ(wipe_local_identity(env.ctx(), participants, WipeCause::SignOut).error(),
            QvError(ErrorKind::Keystore, "remove keystore: Is a directory"));
  // The wipe returns before its first stage, so no participant may have been called.
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(env.slot().get(), state);
  EXPECT_TRUE(keystore_has_account(env.keystore()));
  // The item must outlive the failure, because the saved key store file is still sealed under the
  // key it holds.
  EXPECT_EQ(env.host().item_count(), 1u);
  EXPECT_TRUE(fs::exists(env.dir() / "contacts.json"));

  // The key store still opens with its account once the obstacle is gone.
  fs::remove_all(ks);
  // With the original file back, the restore below shows that file and key item still fit
  // together.
  fs::rename(env.dir() / "keystore.saved", ks);
  env.reopen();
  ASSERT_TRUE(restore_identity(env.ctx()));
  EXPECT_EQ(env.slot().get(), state);
}

TEST(WipeLocalIdentity, EmptyDeviceAndFailingParticipants) {
  IdentityEnv env;
  WipeParticipants participants;
  const QvError busy(ErrorKind::Internal, "busy");
  // Two failures in the same stage, whose warning is logged once per stage and not once per
  // participant.
  for (const char* n : {"p1", "p2"})
    participants.join(WipeStage::EndPairings, n, [&](WipeCause) -> Status { return std::unexpected(busy); });
  participants.join(WipeStage::ResetClipboard, "clip", [](WipeCause) -> Status { return fail(ErrorKind::Io, "full"); });
  participants.join(WipeStage::ResetLinkMemo, "memo", [](WipeCause) -> Status { return fail(ErrorKind::Io, "gone"); });
  int after = 0;
  // This stage comes after the failing ones, so its counter shows that the wipe went on past them.
  participants.join(WipeStage::ResetAppSettings, "settings", [&](WipeCause) -> Status {
    ++after;
    return {};
  });
  qv::testing::LogCapture logs;
  // A missing keystore.bin counts as removed, so an empty device wipes successfully.
  ASSERT_TRUE(wipe_local_identity(env.ctx(), participants, WipeCause::Delete));
  EXPECT_EQ(after, 1);
  EXPECT_EQ(logs.count("wipe: an in-flight pairing would not cancel"), 1u);
  EXPECT_EQ(logs.count("wipe: clipboard reset failed"), 1u);
  // Only "memo" is counted here: the pairing and clipboard stages log their failures under their
  // own texts.
  EXPECT_EQ(logs.count("wipe: a store reset failed"), 1u);
  const auto events = logs.events();
  const auto wiped = std::ranges::find(events, std::string("account revoke: wiped"), &log::CapturedEvent::message);
  ASSERT_NE(wiped, events.end());
  // With no identity installed the account id is an empty string, and cutting it to 8 characters
  // leaves it empty.
  EXPECT_EQ(wiped->fields, " account_id= cause=delete");
  EXPECT_TRUE(fs::is_empty(env.dir()));
}

}  // namespace
}  // namespace qv::identity
