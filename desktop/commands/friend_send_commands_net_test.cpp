// The live friend send commands between two accounts, each a desktop shell of
// its own, against the test account server: Bert's receiver listens on
// loopback, Anna hears Bert's device there, and Bert accepts each card the
// way the front end does.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_server.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "desktop/commands/command_context.h"
#include "desktop/events/incoming_events.h"
#include "testing/account_server.h"
#include "testing/account_shell.h"
#include "testing/registered_shell.h"
#include "testing/eventually.h"
#include "testing/file_contents.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_friend_send_commands_net_test {

using nlohmann::json;
namespace fs = std::filesystem;

class FriendSendCommandsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::start_two_friends(server, anna, anna_id, bert, bert_id);
    if (HasFatalFailure()) return;
    // Bert takes friend sessions only from Anna's devices it knows.
    auto friends_server = friends::open_friend_server(core_of(bert));
    ASSERT_TRUE(friends_server.has_value());
    ASSERT_TRUE(friends::follow_friend_keys(core_of(bert), *friends_server, anna_id).has_value());
  }
  void TearDown() override {
    stop_accepting = true;
    if (acceptor.joinable()) acceptor.join();
    receiver.reset();
  }

  static session::CoreSession& core_of(qv::testing::AccountShell& s) { return **current_core(s.shell()); }

  // Bert's receiver on loopback with the shell's own listener; Anna hears
  // Bert's device at it; every card Bert's front end is shown is accepted.
  void listen_at_bert() {
    auto& core = core_of(bert);
    ASSERT_TRUE(session::session_set_download_dir(core, downloads.path()));
    auto listener = std::make_shared<ShellReceiveListener>(bert.shell().app(), bert.shell().state_handle()->recv_sessions);
    sessions::register_incoming_nearby_listener(core, listener);
    auto rx = sessions::start_receiver(core, listener, sessions::core_road_test::loopback_options());
    ASSERT_TRUE(rx) << rx.error().text;
    receiver = std::move(*rx);
    nearby::CoreNearbyHostOptions o;
    o.peer_data_port = receiver->data_addr()->port;
    auto anna_core = *current_core(anna.shell());
    auto host = std::make_shared<nearby::CoreNearbyHost>(anna_core, o);
    host->pairing_peers().note_pairing_peer_address(
        bert_device(), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), receiver->control_addr()->port));
    nearby::install_core_nearby_host(*anna_core, host);
    acceptor = std::thread([this] {
      std::set<std::string> accepted;
      auto app = std::dynamic_pointer_cast<qv::testing::RecordingAppHandle>(bert.shell().app());
      while (!stop_accepting) {
        for (const auto& [name, payload] : app->events()) {
          if (name != "onIncomingNearbySession") continue;
          const std::string sid = json::parse(payload).at("session").at("sessionId");
          if (accepted.insert(sid).second) bert.call("accept_nearby_incoming", json{{"sessionId", sid}}.dump());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::string bert_device() { return core_of(bert).identity().current_device_id()->text(); }

  // The front end's description of a new file and its path entry.
  std::pair<json, json> described(const std::string& name, std::size_t size) {
    const fs::path path = files.path() / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + size) & 0xff));
    out.close();
    auto meta = anna.call("read_file_meta", json{{"localPath", path}, {"blockSize", 0}}.dump());
    EXPECT_TRUE(meta.ok) << meta.json;
    json m = json::parse(meta.json);
    return {m, json{{"fileId", m.at("fileId")}, {"path", path}}};
  }

  std::unique_ptr<qv::testing::TestAccountServer> server;
  qv::testing::AccountShell anna;
  qv::testing::AccountShell bert;
  std::string anna_id;
  std::string bert_id;
  qv::testing::TempDir files;
  qv::testing::TempDir downloads;
  std::unique_ptr<sessions::CoreReceiver> receiver;
  std::thread acceptor;
  std::atomic<bool> stop_accepting{false};
};

TEST_F(FriendSendCommandsNet, TheCommandsRefuseBadArgumentsBeforeAnySend) {
  const auto [meta, entry] = described("a.txt", 10);
  const std::string id = meta.at("fileId");
  const struct {
    const char* command;
    json args;
    std::string message;
  } refused[] = {
      {"send_to_friend", {{"accountId", bert_id}, {"files", json::array()}, {"paths", json::array()}}, "no files in friend send"},
      {"send_to_friend", {{"accountId", bert_id}, {"files", {meta}}, {"paths", json::array()}},
       "no local file path set for file " + id},
      {"send_to_friend_device",
       {{"accountId", bert_id}, {"files", {meta}}, {"paths", {entry, {{"fileId", "00"}, {"path", "x"}}}}, {"targetDeviceId", "d"}},
       "unknown file_id: 00"},
      {"send_to_friend", {{"accountId", anna_id}, {"files", {meta}}, {"paths", {entry}}},
       "account " + anna_id + " is not a friend"},
  };
  for (const auto& r : refused) {
    auto a = anna.call(r.command, r.args.dump());
    ASSERT_FALSE(a.ok) << r.command;
    EXPECT_EQ(json::parse(a.json).at("message"), r.message) << r.command << " " << r.args.dump();
  }
  // The target is required of send_to_friend_device.
  EXPECT_FALSE(anna.call("send_to_friend_device", json{{"accountId", bert_id}, {"files", {meta}}, {"paths", {entry}}}.dump()).ok);
}

TEST_F(FriendSendCommandsNet, FilesSentToAFriendAndToOneOfItsDevicesArriveLive) {
  listen_at_bert();
  const auto [first, first_entry] = described("first.bin", 200'000);
  auto sent = anna.call("send_to_friend", json{{"accountId", bert_id}, {"files", {first}}, {"paths", {first_entry}}}.dump());
  ASSERT_TRUE(sent.ok) << sent.json;
  EXPECT_EQ(sent.json, "null");  // live, no offer
  const auto [second, second_entry] = described("second.bin", 3'000);
  auto device = anna.call("send_to_friend_device", json{{"accountId", bert_id},
                                                        {"files", {second}},
                                                        {"paths", {second_entry}},
                                                        {"targetDeviceId", bert_device()}}
                                                       .dump());
  ASSERT_TRUE(device.ok) << device.json;
  EXPECT_EQ(device.json, "null");
  for (const char* name : {"first.bin", "second.bin"}) {
    EXPECT_TRUE(qv::testing::eventually([&] {
      return fs::exists(downloads.path() / name) &&
             qv::testing::file_text(downloads.path() / name) == qv::testing::file_text(files.path() / name);
    })) << name;
  }
}

}  // namespace detail_friend_send_commands_net_test
}  // namespace qv::desktop
