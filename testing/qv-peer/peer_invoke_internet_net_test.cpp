// The program's own send command to a device of its account on another
// network: qv-invoke in host a (create_send_session, as the window calls it)
// and qv-peer receive in host b of the netns_internet fixture, the test
// account server over plain HTTP on each host's own loopback, coturn in s,
// and s forwarding nothing between a and b. B was never seen on a's LAN, so
// the LAN road reaches nobody; with no server set that is the send's answer,
// and once one is set the own-device ladder's server rung carries the send,
// its data through the relay. Skipped with a message where namespaces
// cannot be made or coturn is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/account_server.h"
#include "testing/netns_internet.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/qv-peer/peer_server_relays.h"
#include "testing/qv-peer/peer_verb_answer.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"
#include "testing/turn_server.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_invoke_internet_net_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTurnSecret = "own-device-relay-secret";

// The whole answer line of one call on `p`: {"id","ok"} or {"id","err"}.
json answer_of_call(InvokeProcess& p, int& next_id, const std::string& cmd, const json& args) {
  const int id = next_id++;
  for (const auto& line : p.call(id, cmd, args.dump())) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("id", -1) == id) return j;
  }
  return json{{"err", {{"message", "no answer to " + cmd}}}};
}

TEST(PeerInvokeInternetNet, AnOwnDeviceOnAnotherNetworkIsReachedThroughTheServerRungOnceAServerIsSet) {
  auto net = NetnsInternet::create();
  if (!net) GTEST_SKIP() << net.error();
  ASSERT_TRUE((*net)->set_forwarding(InternetForwarding::Nothing));
  auto turn = TurnServer::start({&(*net)->s(), "192.0.2.10", 3478, std::string(kTurnSecret), {}});
  if (!turn && turn.error().starts_with("turnserver is not on PATH")) GTEST_SKIP() << turn.error();
  ASSERT_TRUE(turn) << turn.error();
  TestAccountServer::Options options;
  options.plain = true;
  options.turn_secret = kTurnSecret;
  options.turn_uris = {(*turn)->uri()};
  auto server = TestAccountServer::start(options);
  ASSERT_TRUE(server) << server.error();
  auto relays = relay_server_into(**server, {&(*net)->a(), &(*net)->b()});
  ASSERT_TRUE(relays) << relays.error();

  TempDir home;
  const std::string peer = sibling_program("qv-peer");
  const fs::path a_home = home.path() / "a-home", a = a_home / "com.quorvane.app", b = home.path() / "b";
  const fs::path download = home.path() / "downloads";
  fs::create_directories(download);
  ASSERT_TRUE(make_two_devices(peer, a, b));
  for (const fs::path& dir : {a, b}) {
    auto registered = run_peer_verb("account", dir.string(), {"register"}, {"--server", (*server)->base_url()}, peer);
    ASSERT_TRUE(registered.ok) << registered.value.dump();
  }
  const auto env = webrtc_child_env({{"QV_WEBRTC_STUN", "stun:192.0.2.10:3478"},
                                     {"QV_LOG", "qv=info,qv::transport::webrtc=debug,qv::svc::nearby=debug"}});
  PeerProcess rx(NetnsPair::in_ns((*net)->b(), {peer, "receive", b.string(), "--download", download.string(), "--server",
                                                (*server)->signal_url() + "/ws"}),
                 home.path() / "receiver.log", env);
  const auto ready = rx.ready();
  ASSERT_TRUE(ready) << read_all(home.path() / "receiver.log");
  const std::string b_id = (*ready)["device_id"].get<std::string>();

  InvokeOptions o;
  o.log = "qv=info,qv::transport::webrtc=debug,qv::svc::nearby=debug";
  o.stderr_file = home.path() / "sender.log";
  o.env = env;
  InvokeProcess tx(a_home, NetnsPair::in_ns((*net)->a(), {sibling_program("qv-invoke")}), o);
  int id = 1;
  const auto call = [&](const std::string& cmd, const json& args = json::object()) {
    return answer_of_call(tx, id, cmd, args);
  };
  ASSERT_TRUE(call("new_core").contains("ok"));
  const fs::path file = home.path() / "src" / "across.bin";
  write_pattern(file, 2 * kBlock + 9, 83);
  const json meta = call("read_file_meta", {{"localPath", file.string()}, {"blockSize", kBlock}})["ok"];
  ASSERT_TRUE(meta.is_object()) << meta.dump();
  const json send_args = {{"receiverDeviceId", b_id}, {"files", {meta}}};

  // No server: the LAN is the only road, and it says why it reached nobody.
  EXPECT_EQ(call("create_send_session", send_args)["err"]["message"], "device " + b_id + " not seen on the LAN")
      << read_all(home.path() / "sender.log");

  ASSERT_TRUE(call("set_server_url", {{"url", (*server)->signal_url() + "/ws"}}).contains("ok"));
  const json opened = call("create_send_session", send_args);
  ASSERT_TRUE(opened["ok"].is_string()) << opened.dump() << "\n" << read_all(home.path() / "sender.log");
  const std::string sid = opened["ok"];
  ASSERT_TRUE(call("set_send_file_paths", {{"sessionId", sid}, {"paths", {{{"fileId", meta["fileId"]}, {"path", file.string()}}}}})
                  .contains("ok"));
  const json started = call("start_transfer", {{"sessionId", sid}});
  const std::string sender_log = read_all(home.path() / "sender.log");
  ASSERT_TRUE(started.contains("ok")) << started.dump() << "\n" << sender_log;

  EXPECT_TRUE(same_bytes(file, download / "across.bin"));
  EXPECT_TRUE(sender_log.contains("own device not reached on the LAN — trying the server rung")) << sender_log;
  EXPECT_TRUE(sender_log.contains("send ladder: this rung carried the send")) << sender_log;
  EXPECT_TRUE(sender_log.contains("rung=Server class=1")) << sender_log;
  EXPECT_GE((*turn)->allocations(), 1u);
  const json rows = call("list_transfer_history")["ok"];
  ASSERT_TRUE(rows.is_array() && !rows.empty()) << rows.dump();
  EXPECT_EQ(rows[0].value("path_class", ""), "relay") << rows.dump();
  EXPECT_EQ(rows[0].value("status", ""), "completed") << rows.dump();
  EXPECT_EQ(tx.finish(), 0);
}

}  // namespace detail_peer_invoke_internet_net_test
}  // namespace qv::testing::peer_e2e
