// The pairing commands through the built qv-invoke: what each answers before
// the core, before the listeners, and for arguments it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_pairing_test {

// The fixture provisions into this folder while the host gets its parent as QV_DATA_HOME, so the
// folder name here must be the one the host opens, or new_core would find no account.
std::string pairing_folder(const TempDir& home) { return (home.path() / "com.quorvane.app").string(); }

// The answer is the last line of a call, after any events. On a timeout that last line is plain
// text rather than JSON, so parse throws and the test fails.
nlohmann::json last_answer(const std::vector<std::string>& lines) { return nlohmann::json::parse(lines.back()); }

TEST(InvokePairing, CommandsAnswerTheirRefusals) {
  TempDir home;
  auto made = run_command_with_timeout({sibling_program("qv-fixture"), "provision", pairing_folder(home), "Alpha"}, {}, 60'000);
  ASSERT_TRUE(made.exited_ok()) << made.err;
  InvokeProcess p(home.path());
  auto before = last_answer(p.call(1, "begin_pairing", R"x({"deviceId":"x"})x"));
  EXPECT_EQ(before["err"]["message"], "core not initialised (call new_core first)");
  ASSERT_EQ(p.call(2, "new_core"), (std::vector<std::string>{R"x({"id":2,"ok":null})x"}));
  // The core exists by now but register_nearby_listeners has not run, which is why this refusal
  // names the listener. Moving the registration above this call would change the answer.
  auto no_listener = last_answer(p.call(3, "get_pairing_qr"));
  EXPECT_EQ(no_listener["err"]["code"], "Protocol");
  EXPECT_EQ(no_listener["err"]["message"], "nearby pairing: set_pairing_listener not called");
  EXPECT_EQ(last_answer(p.call(4, "cancel_pairing", R"x({"pairingId":"00"})x"))["ok"], nullptr);
  ASSERT_EQ(p.call(5, "register_nearby_listeners"), (std::vector<std::string>{R"x({"id":5,"ok":null})x"}));
  // One character below the required 64, so the length check answers.
  auto short_id = last_answer(p.call(6, "begin_pairing", R"x({"deviceId":")x" + std::string(63, 'a') + "\"}"));
  EXPECT_EQ(short_id["err"]["message"], "nearby pairing: peer_device_id must be 64 hex chars (SHA-256)");
  // The refusal repeats the id it was given, here ab.
  auto unknown = last_answer(p.call(7, "confirm_pairing_sas", R"x({"pairingId":"ab","expectedSas":["1"]})x"));
  EXPECT_EQ(unknown["err"]["message"], "nearby pairing: unknown pairing ab");
  auto bad_qr = last_answer(p.call(8, "begin_pairing_from_qr", R"x({"qrPayload":"hello"})x"));
  EXPECT_EQ(bad_qr["err"]["code"], "Protocol");
  EXPECT_EQ(last_answer(p.call(9, "cancel_pairing", R"x({"pairingId":"00"})x"))["ok"], nullptr);
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace detail_invoke_pairing_test
}  // namespace qv::testing
