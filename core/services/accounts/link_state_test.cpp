/*
 * Checks the link state from its JSON form up to concurrent updates. The encoding, parsing and
 * served-handle tests need no session, while the loader and update tests open a core through
 * SessionEnv and work on server_link.json in its data directory. Those two depend on the order of
 * their steps, since each step leaves a file or a memo that the next one starts from.
 */
#include "core/services/accounts/link_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/identity/identity_names.h"
#include "core/session/session_test_env_internal.h"
#include "testing/source_tree.h"

namespace qv::accounts::detail_link_state_test {

namespace fs = std::filesystem;
using session::testing::read_text;
using session::testing::SessionEnv;
using session::testing::write_text;

// Gives each stored member except revoked a value other than its default, so one that the encoder
// or parser dropped would show in the golden comparison. The runtime members stay at their
// defaults, because the stored text cannot bring them back.
LinkState full_state() {
  LinkState s;
  s.registered = true;
  s.account_id = "6f1ed002ab5595859014ebf0951522d9f3bfa8bfc5e06e4ee5c3b3a7e9f4b1a2";
  s.roster_version = 42;
  s.handles = {"a@example.test", "b@example.test"};
  s.primary = "a@example.test";
  s.username = "anna";
  s.avatar = "av:1";
  // The quotes inside the username value make the encoder escape them.
  s.profile.fields = {{"profile.username", {"anna \"A\"", 7}}, {"profile.avatar", {"av:1", 2}}};
  // Listed with username first, yet the set iterates sorted, so "profile.avatar" comes first in
  // the encoded array.
  s.profile.dirty = {"profile.username", "profile.avatar"};
  s.revoked_device_ids = {"0a", "ff"};
  return s;
}

TEST(LinkStateFile, MatchesTheGoldenFileByteForByte) {
  const std::string golden = read_text(qv::testing::source_tree_path("core/services/accounts/testdata/server_link.golden.json"));
  // An empty text stops the test here, before the comparisons below could fail for a misleading
  // reason.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(encode_link_state(full_state()), golden);
  // The opposite direction: parsing the golden text must restore the same state, so reader and
  // writer agree on key names as well as values.
  auto back = parse_link_state(golden);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_FALSE(link_state_differs(*back, full_state()));
  EXPECT_EQ(encode_link_state(LinkState{}),
            R"({"registered":false,"account_id":"","roster_version":0,"handles":[],"primary":null,"username":"",)"
            R"("avatar":"","profile":{"fields":{},"dirty":[]},"revoked_device_ids":[],"revoked":false})");
}

// The rows built on `b` add one fault to three valid required members, so the refusal comes from
// that addition and not from a missing key.
TEST(LinkStateFile, StrictReaderRefusals) {
  const char* base = R"("registered":true,"account_id":"a","roster_version":3)";
  const std::string b = base;
  const std::string refused[] = {
      R"({"registered":true,"account_id":"a"})",                      // no roster_version
      R"({"account_id":"a","roster_version":3})",                     // no registered
      "{" + b + R"(,"registered":false})",                            // a repeated key
      R"({"registered":"true","account_id":"a","roster_version":3})",  // wrong type
      R"({"registered":true,"account_id":"a","roster_version":-1})",   // negative version
      "{" + b + R"(,"handles":"a@x"})",                               // handles not an array
      "{" + b + R"(,"handles":[1]})",
      "{" + b + R"(,"primary":5})",
      "{" + b + R"(,"profile":{"fields":{"k":{"value":"v"}}}})",      // an entry without rev
      "{" + b + R"(,"profile":{"fields":{"k":{"rev":1}}}})",
      "{" + b + R"(,"profile":{"fields":[]}})",
      "{" + b + R"(,"revoked":1})",
      "{" + b + "} x",                                                  // trailing text
      "[]",
      "",
  };
  for (const auto& text : refused) {
    // Names the text in a failure message, since all rows share one assertion.
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_link_state(text).has_value());
  }
  // Only the three required keys: every other member at its default; null primary is absent.
  auto minimal = parse_link_state("{" + b + R"(,"primary":null,"unknown":{"x":[1]}} )");
  // The text ends in a space after the closing brace, so white space at the end passes where the
  // "x" above is refused.
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  LinkState expected;
  expected.registered = true;
  expected.account_id = "a";
  expected.roster_version = 3;
  EXPECT_FALSE(link_state_differs(*minimal, expected));
}

// The strict loader runs before and after the lenient one: first it meets the damaged file itself,
// later only the sibling that the lenient load left.
TEST(LinkStateFile, TheStrictLoaderReportsDamageTheLenientOneMovedAside) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  const fs::path dir = env.data_dir();
  auto missing = load_server_link_file(dir);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(link_state_differs(*missing, LinkState{}));

  // Well-formed JSON that lacks roster_version, so the check for required keys fails and not the
  // JSON syntax.
  write_text(dir / "server_link.json", R"({"registered":true,"account_id":"a"})");
  auto damaged = load_server_link_file(dir);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind, ErrorKind::Io);
  EXPECT_TRUE(damaged.error().text.starts_with("invalid data: ")) << damaged.error().text;

  // The lenient load moves the damaged file aside and reads the default state ...
  core->link_memo().with([](std::optional<LinkState>& memo) { memo.reset(); });
  // With the memo just emptied, this call has to read the file; a state cached earlier would be
  // returned without noticing the damage.
  EXPECT_FALSE(link_state_differs(load_link_state(*core), LinkState{}));
  EXPECT_FALSE(fs::exists(dir / "server_link.json"));
  // ... and the strict reader still sees the damage, not "no link".
  auto aside = load_server_link_file(dir);
  // The file itself is gone by now, so this error can come only from finding the sibling.
  ASSERT_FALSE(aside.has_value());
  EXPECT_TRUE(aside.error().text.starts_with("invalid data: server_link.json was damaged and moved aside as "
                                             "server_link.json.corrupt-"))
      << aside.error().text;
}

// Each row starts with handles {old@x}, primary old@x and username "local", so an expected value
// equal to one of these means that member was left alone.
TEST(LinkStateFile, ServedHandlesApplyByKind) {
  using H = wires::RosterHandle;
  // `served` is the input; the three members after it are the expected state.
  const struct {
    const char* name;
    std::vector<H> served;
    std::vector<std::string> handles;
    std::optional<std::string> primary;
    std::string username;
  } rows[] = {
      {"no email kind leaves handles and primary", {{"neo", "username", false}}, {"old@x"}, "old@x", "neo"},
      {"emails in served order replace", {{"b@x", "email", false}, {"a@x", "email", true}}, {"b@x", "a@x"}, "a@x",
       "local"},
      {"first primary email wins", {{"b@x", "email", true}, {"a@x", "email", true}, {"u", "username", true}},
       {"b@x", "a@x"}, "b@x", "u"},
      {"no primary keeps the old one", {{"c@x", "email", false}}, {"c@x"}, "old@x", "local"},
      {"nothing served changes nothing", {}, {"old@x"}, "old@x", "local"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LinkState s;
    s.handles = {"old@x"};
    s.primary = "old@x";
    s.username = "local";
    // Handles and primary are replaced independently: serving only c@x, not marked primary, gives
    // handles {c@x} while primary stays old@x.
    apply_roster_handles(s, row.served);
    EXPECT_EQ(s.handles, row.handles);
    EXPECT_EQ(s.primary, row.primary);
    EXPECT_EQ(s.username, row.username);
  }
}

TEST(LinkStateFile, UpdatesAreSerialisedAndWriteOnlyChanges) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  // Many writers each adding their own revoked id: none overwrites another's.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // core is captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, i] {
      auto r = update_link_state(*core, [&](LinkState& s) -> Status {
        s.revoked_device_ids.push_back(std::to_string(i));
        return {};
      });
      EXPECT_TRUE(r.has_value());
    });
  }
  for (auto& t : writers) t.join();
  // A lost update would show as a count below 8: if two writers both loaded an empty list, one
  // would store {"0"} and the other {"1"}, and the later write would drop an id.
  EXPECT_EQ(load_link_state(*core).revoked_device_ids.size(), 8u);

  // A change that fails writes nothing; one that changes nothing does not write.
  const fs::path file = env.data_dir() / "server_link.json";
  // The change edits its copy before it fails, and its error must reach the caller as the result
  // of the update.
  auto refused = update_link_state(*core, [](LinkState& s) -> Status {
    s.registered = true;
    return fail(ErrorKind::CertInvalid, "no");
  });
  EXPECT_FALSE(refused.has_value());
  // Removing the file makes a write visible, since it would create the file again. The update
  // below still finds its state in the memo, which the refused change did not empty.
  fs::remove(file);
  EXPECT_TRUE(update_link_state(*core, [](LinkState&) -> Status { return {}; }).has_value());
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace qv::accounts::detail_link_state_test
