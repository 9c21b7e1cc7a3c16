// Back into an account, as separate qv-peer processes against the test
// account server on loopback: a device of the account shows its phrase and
// seals the escrow, a fresh device recovers the account with it, another
// resets the handle into a new account, and the old account's device learns
// of the reset on its next call.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "testing/account_server.h"
#include "testing/qv-peer/peer_verb_answer.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_recovery_net_test {

namespace fs = std::filesystem;

constexpr std::string_view kHandle = "a@example.test";

// Each verb runs as its own process, so what one call leaves for the next is held in the data
// folder or on the server. A device here is simply a folder, and one that has run no verb yet is a
// device without an account.
class PeerRecoveryNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestAccountServer::start();
    // A fatal failure in SetUp keeps the test body from running, so the bodies and helpers can use
    // `server` without a null check.
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
  }

  VerbAnswer account(const fs::path& dir, std::vector<std::string> verb) {
    return run_peer_verb("account", dir.string(), verb,
                         {"--server", server->base_url(), "--ca", server->ca_file().string()});
  }
  // Callers first run the verb that requests a code (handle-otp, recovery-otp or reset-code) and
  // only then read it here.
  std::string otp_of(std::string_view handle) const { return server->otp_of(handle); }

  // A registered account on `dir` whose handle is proven: its id.
  std::string account_with_handle(const fs::path& dir, std::string_view handle) {
    // The checks are EXPECT because ASSERT_* cannot be used in a function that returns a value. A
    // failed step is recorded and the helper carries on; an answer object without account_id gives
    // an empty id.
    EXPECT_TRUE(account(dir, {"create", "Anna"}).ok);
    const std::string acct = account(dir, {"register"}).value.value("account_id", "");
    EXPECT_TRUE(account(dir, {"handle-otp", std::string(handle)}).ok);
    EXPECT_TRUE(account(dir, {"verify-handle", std::string(handle), otp_of(handle)}).ok);
    return acct;
  }

  // Reads the server's side of the escrow, not the device's. The result is null JSON when the
  // snapshot cannot be fetched or has no escrow, so a caller checks is_object() before using the
  // fields.
  nlohmann::json escrow_of(const std::string& acct) const {
    auto snap = server->get_json("/_test/accounts/" + acct);
    EXPECT_TRUE(snap.has_value());
    return snap ? (*snap)["escrow"] : nlohmann::json();
  }

  // The code request must succeed even where the recovery is meant to be refused, which pins the
  // refusal on the recover verb itself.
  VerbAnswer recover(const fs::path& dir, std::string_view handle, const std::string& phrase) {
    EXPECT_TRUE(account(dir, {"recovery-otp", std::string(handle)}).ok);
    return account(dir, {"recover", std::string(handle), otp_of(handle), phrase});
  }

  std::unique_ptr<TestAccountServer> server;
  TempDir home;
  // These initializers read `home`, so it has to stay declared above them: members are initialized
  // in declaration order.
  fs::path a = home / "a", c = home / "c", d = home / "d";
};

// Turns "abandon about" into "ABANDON", a tab, "ABOUT". Only the first space is replaced, and the
// phrase must contain one: with none, find gives npos and replace throws.
std::string shouted_with_a_tab(std::string phrase) {
  for (auto& ch : phrase) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  phrase.replace(phrase.find(' '), 1, "\t");
  return phrase;
}

TEST_F(PeerRecoveryNet, APhraseBringsTheAccountBackAndAResetGivesTheHandleANewOne) {
  const std::string acct = account_with_handle(a, kHandle);
  auto first = account(a, {"reveal"});
  ASSERT_TRUE(first.ok) << first.value;
  const std::string phrase = first.value;
  // Eleven single spaces separate twelve words.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  const auto escrow = escrow_of(acct);
  ASSERT_TRUE(escrow.is_object()) << escrow;
  auto blob = crypto::base64_decode(escrow["blob"].get<std::string>());
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->size(), 89u);
  // Revealing again must keep the words yet upload a newer escrow, so the version is compared with
  // the copy taken after the first reveal.
  auto again = account(a, {"reveal"});
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value, phrase);
  EXPECT_GT(escrow_of(acct)["blob_version"].get<std::int64_t>(), escrow["blob_version"].get<std::int64_t>());
  EXPECT_EQ(account(a, {"recovery-status"}).value, nlohmann::json::parse(R"({"exists":true,"confirmed":false})"));
  ASSERT_TRUE(account(a, {"confirm"}).ok);
  EXPECT_EQ(account(a, {"recovery-status"}).value, nlohmann::json::parse(R"({"exists":true,"confirmed":true})"));

  // The altered phrase still has to open the escrow, so letter case and the kind of whitespace
  // must not matter.
  auto recovered = recover(c, kHandle, shouted_with_a_tab(phrase));
  ASSERT_TRUE(recovered.ok) << recovered.value;
  EXPECT_EQ(recovered.value, acct);
  auto roster = account(a, {"roster"});
  ASSERT_TRUE(roster.ok) << roster.value;
  EXPECT_EQ(roster.value["devices"].size(), 2u);  // C registered while it recovered
  // C never ran confirm: recovering with the phrase already counts as confirming it.
  EXPECT_EQ(account(c, {"recovery-status"}).value, nlohmann::json::parse(R"({"exists":true,"confirmed":true})"));

  // D starts without an account and gives only the handle's code, no phrase, so it gets a new
  // account rather than the old one.
  ASSERT_TRUE(account(d, {"reset-code", std::string(kHandle)}).ok);
  auto reset = account(d, {"reset", std::string(kHandle), otp_of(kHandle), "Dora", "desktop"});
  ASSERT_TRUE(reset.ok) << reset.value;
  auto d_link = account(d, {"register"});
  ASSERT_TRUE(d_link.ok) << d_link.value;
  const std::string fresh = d_link.value["account_id"];
  EXPECT_NE(fresh, acct);
  // D ran no reveal, yet an escrow already exists for the new account; only the confirmation is
  // still open.
  EXPECT_EQ(account(d, {"recovery-status"}).value, nlohmann::json::parse(R"({"exists":true,"confirmed":false})"));
  EXPECT_TRUE(escrow_of(fresh).is_object());

  // A's folder still holds the old account until this call. The refusal must bring exactly one
  // event and leave the device without an account.
  auto gone = account(a, {"roster"});
  ASSERT_FALSE(gone.ok);
  EXPECT_NE(gone.value["message"].get<std::string>().find("account_reset"), std::string::npos) << gone.value;
  ASSERT_EQ(gone.events.size(), 1u);
  EXPECT_EQ(gone.events[0]["event"], "onAccountRevoked");
  EXPECT_EQ(account(a, {"state"}).value, nlohmann::json::parse(R"({"state":"NoAccount"})"));
}

// C must stay without an account through all the refusals, since the same folder is used again for
// each; the one recovery that succeeds there comes after them.
TEST_F(PeerRecoveryNet, RefusalsSayWhatWentWrongAndInstallNothing) {
  auto unconfirmed = account(c, {"confirm"});
  ASSERT_FALSE(unconfirmed.ok);
  EXPECT_EQ(unconfirmed.value["message"], "no recovery phrase has been revealed on this device");
  EXPECT_EQ(account(c, {"recovery-status"}).value, nlohmann::json::parse(R"({"exists":false,"confirmed":false})"));
  const std::string acct = account_with_handle(a, kHandle);
  auto revealed = account(a, {"reveal"});
  ASSERT_TRUE(revealed.ok) << revealed.value;
  const std::string phrase = revealed.value;
  // Valid under BIP-39, so it gets past the word and checksum checks and fails only at opening the
  // escrow. The last word carries the four checksum bits: "about" fits these eleven words, while
  // "abandon" in its place is the bad checksum case below.
  const std::string other_phrase = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                   "abandon about";
  const fs::path b = home / "b";
  account_with_handle(b, "b@example.test");  // an account without an escrow

  // An empty `message` means that only the code is compared. The last two cases fix the order of
  // the checks: a malformed phrase is reported even on a device that already has an account, ahead
  // of AccountExists. An account without an escrow answers just as a wrong phrase does.
  struct Case {
    const char* what;
    const fs::path* dir;
    std::string handle;
    std::string phrase;
    std::string code;
    std::string message;
  } cases[] = {
      {"eleven words", &c, std::string(kHandle), phrase.substr(0, phrase.rfind(' ')), "InvalidArgument",
       "invalid argument: recovery phrase must be 12 words, got 11"},
      {"an unknown fifth word", &c, std::string(kHandle),
       "abandon abandon abandon abandon qvword abandon abandon abandon abandon abandon abandon about", "InvalidArgument",
       "invalid argument: recovery phrase word 5 is not in the BIP-39 wordlist"},
      {"a bad checksum", &c, std::string(kHandle),
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "InvalidArgument", "invalid argument: recovery phrase checksum invalid — check for a mistyped word"},
      {"another account's phrase", &c, std::string(kHandle), other_phrase, "VerificationFailed",
       "recovery escrow did not open"},
      {"an account without escrow", &c, "b@example.test", phrase, "VerificationFailed", "recovery escrow did not open"},
      {"a device with an account", &a, std::string(kHandle), phrase, "AccountExists", ""},
      {"a device with an account, a bad phrase", &a, std::string(kHandle), "abandon", "InvalidArgument",
       "invalid argument: recovery phrase must be 12 words, got 1"},
  };
  for (const auto& k : cases) {
    auto r = recover(*k.dir, k.handle, k.phrase);
    // Fatal, because a recovery that went through would leave an account in the folder and spoil
    // the cases after it.
    ASSERT_FALSE(r.ok) << k.what;
    EXPECT_EQ(r.value["code"], k.code) << k.what << ": " << r.value;
    if (!k.message.empty()) EXPECT_EQ(r.value["message"], k.message) << k.what;
  }
  EXPECT_EQ(account(c, {"state"}).value, nlohmann::json::parse(R"({"state":"NoAccount"})"));

  // The server names a 63-character account id for an escrow that opens.
  nlohmann::json reply = escrow_of(acct);
  // Dropping one character leaves 63 of 64. The rest of the reply is the real escrow, so the
  // phrase opens it and the id alone is at fault.
  reply["account_id"] = acct.substr(1);
  ASSERT_TRUE(server->inject({{"method", "POST"}, {"path", "/api/v1/recovery/fetch"}, {"status", 200}, {"body", reply}}));
  auto malformed = recover(c, kHandle, phrase);
  ASSERT_FALSE(malformed.ok);
  EXPECT_EQ(malformed.value["message"], "recovery: the server named a malformed account id");
  EXPECT_EQ(account(c, {"state"}).value, nlohmann::json::parse(R"({"state":"NoAccount"})"));

  // The same id in capitals is taken, in lower case.
  std::string upper = acct;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  reply["account_id"] = upper;
  ASSERT_TRUE(server->inject({{"method", "POST"}, {"path", "/api/v1/recovery/fetch"}, {"status", 200}, {"body", reply}}));
  // This installs the account in C, so the later refusals that need an empty device use D.
  auto capitals = recover(c, kHandle, phrase);
  ASSERT_TRUE(capitals.ok) << capitals.value;
  EXPECT_EQ(capitals.value, acct);

  // Device types are case-sensitive: "Tablet" is on the list, "tablet" is not. No code was
  // requested for this call, and the answer still names the type, so the type is checked before
  // the code can matter.
  auto tablet = account(d, {"reset", std::string(kHandle), "000000", "Dora", "tablet"});
  ASSERT_FALSE(tablet.ok);
  EXPECT_EQ(tablet.value["message"], R"(device_type must be one of ["mobile", "desktop", "web", "Tablet"], got "tablet")");

  // Has the full 64 characters, so it is refused for differing from the id D expects and not for
  // its length.
  const std::string stranger(64, 'e');
  ASSERT_TRUE(server->inject({{"method", "POST"},
                              {"path", "/api/v1/accounts/reset"},
                              {"status", 200},
                              {"body", {{"account_id", stranger}}}}));
  ASSERT_TRUE(account(d, {"reset-code", std::string(kHandle)}).ok);
  auto mismatch = account(d, {"reset", std::string(kHandle), otp_of(kHandle), "Dora", "Tablet"});
  ASSERT_FALSE(mismatch.ok);
  EXPECT_EQ(mismatch.value["code"], "VerificationFailed");
  // The id after "not " belongs to the account D made in its own process and is unknown here, so
  // only the text up to it is compared.
  EXPECT_TRUE(mismatch.value["message"].get<std::string>().starts_with("account reset: the server named account " +
                                                                       stranger + ", not "))
      << mismatch.value;
  EXPECT_EQ(account(d, {"state"}).value, nlohmann::json::parse(R"({"state":"NoAccount"})"));

  // A stale upload: the words and the record stay as they were.
  ASSERT_TRUE(server->inject({{"method", "PUT"},
                              {"path", "/api/v1/recovery/escrow"},
                              {"status", 409},
                              {"body", {{"error", {{"code", "stale_version"}, {"msg", "not newer"}}}}}}));
  // Taken before the refused upload and compared whole afterwards, so a change to any field of the
  // escrow would show.
  const auto before = escrow_of(acct);
  auto stale = account(a, {"reveal"});
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["code"], "Internal");
  const std::string text = stale.value["message"];
  // The version number in the middle of the message is not fixed by the test, so the text on
  // either side of it is matched separately.
  EXPECT_TRUE(text.starts_with("recovery escrow not updated: the server holds a newer backup (version > ")) << text;
  EXPECT_NE(text.find(") than this device has ever written — another device replaced it"), std::string::npos) << text;
  EXPECT_EQ(escrow_of(acct), before);
  // Nothing removes the injected 409 in between: this reveal counts on the previous one having
  // used it up, and shows that the refusal did not replace the words.
  auto after = account(a, {"reveal"});
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(after.value, phrase);
}

}  // namespace detail_peer_recovery_net_test
}  // namespace qv::testing::peer_e2e
