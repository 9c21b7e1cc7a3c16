// Two devices of one account in two network namespaces that share the test
// account server only for the offer: qv-peer offer beat in host b answers,
// qv-peer offer create in host a offers a file to its own account. The offer
// surfaces once on b, b accepts, and a's post-accept send goes over the LAN
// to the address b published in its LAN candidate. Skipped with a message
// where namespaces cannot be made.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "testing/account_server.h"
#include "testing/child_process.h"
#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/qv-peer/peer_server_relays.h"
#include "testing/qv-peer/peer_verb_answer.h"
#include "testing/source_tree.h"
#include "testing/tcp_relay.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_offer_net_test {

namespace fs = std::filesystem;

std::vector<nlohmann::json> lines_of(const std::string& out) {
  std::vector<nlohmann::json> all;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line, nullptr, false));
  return all;
}

std::size_t count_events(const std::vector<nlohmann::json>& lines, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const nlohmann::json& j) {
    return j.is_object() && j.value("event", "") == name;
  }));
}

TEST(PeerOfferNet, AnAcceptedOfferIsSentOverTheLanToTheAddressTheSiblingPublished) {
  auto net = NetnsPair::create();
  if (!net) GTEST_SKIP() << net.error();
  auto server = TestAccountServer::start();
  ASSERT_TRUE(server) << server.error();
  // Each host reaches the server on its own 127.0.0.1.
  auto relays = relay_server_into(**server, {&(*net)->a(), &(*net)->b()});
  ASSERT_TRUE(relays) << relays.error();
  const std::vector<std::string> account_tail{"--server", (*server)->base_url(), "--ca", (*server)->ca_file().string()};
  const std::vector<std::string> tail{"--server", "wss://127.0.0.1:" + std::to_string((*server)->port()) + "/ws", "--ca",
                                      (*server)->ca_file().string(), "--beat-ms", "1000"};

  TempDir home;
  const std::string program = sibling_program("qv-peer");
  const fs::path x = home.path() / "x", y = home.path() / "y", download = home.path() / "downloads";
  fs::create_directories(download);
  ASSERT_TRUE(make_two_devices(program, x, y));
  const auto registered = run_peer_verb("account", x.string(), {"register"}, account_tail);
  ASSERT_TRUE(registered.ok) << registered.value;
  ASSERT_TRUE(run_peer_verb("account", y.string(), {"register"}, account_tail).ok);
  const std::string account = registered.value["account_id"];
  const fs::path file = home.path() / "src" / "offered.bin";
  write_pattern(file, 3 * kBlock + 7, 29);

  std::vector<std::string> beat{program, "offer", y.string(), "beat", "--answer", "accept", "--download",
                                download.string(), "--wait", "90"};
  beat.insert(beat.end(), tail.begin(), tail.end());
  PeerProcess rx(NetnsPair::in_ns((*net)->b(), beat), home.path() / "beat.log");
  ASSERT_TRUE(rx.ready()) << rx.log().text() << read_all(home.path() / "beat.log");

  std::vector<std::string> create{"env", "QV_LOG=qv=info,qv::svc::nearby=debug", program, "offer", x.string(), "create",
                                  account, file.string(), "--wait", "60"};
  create.insert(create.end(), tail.begin(), tail.end());
  const auto made = NetnsPair::run_in((*net)->a(), create, kStepWaitMs);
  const auto printed = lines_of(made.out);
  ASSERT_FALSE(printed.empty()) << made.err;
  ASSERT_TRUE(made.exited_ok()) << made.out << made.err;
  const auto& last = printed.back();
  ASSERT_TRUE(last.contains("ok")) << made.out;
  const std::string offer_id = last["ok"]["offer_id"];
  EXPECT_EQ(last["ok"]["status"], "accepted") << made.out;

  // Y surfaced it exactly once, with the file's name.
  ASSERT_TRUE(rx.log().wait_until([](const LineLog& l) { return !l.events("onIncomingOffer").empty(); }));
  rx.close_stdin();
  rx.wait_exit();
  const auto incoming = rx.log().events("onIncomingOffer");
  ASSERT_EQ(incoming.size(), 1u) << rx.log().text();
  EXPECT_EQ(incoming[0]["payload"]["offer_id"], offer_id);
  EXPECT_EQ(incoming[0]["payload"]["files"][0]["name"], "offered.bin");

  EXPECT_EQ(count_events(printed, "onOfferStatus"), 2u) << made.out;  // pending, accepted
  EXPECT_TRUE(same_bytes(download / "offered.bin", file));
  // The LAN rung carried it, to the address b published.
  const auto carried = made.err.find("this rung carried the send");
  ASSERT_NE(carried, std::string::npos) << made.err;
  const std::string carried_line = made.err.substr(carried, made.err.find('\n', carried) - carried);
  EXPECT_TRUE(carried_line.contains("rung=Lan")) << carried_line;
  // The completed row of the send; no failed row under the offer id.
  const auto history = nlohmann::json::parse(read_all(x / "transfer_history.json"), nullptr, false);
  ASSERT_TRUE(history.is_object()) << read_all(x / "transfer_history.json");
  std::size_t completed = 0;
  for (const auto& r : history["records"]) {
    EXPECT_NE(r.value("id", ""), offer_id) << r.dump();
    if (r.value("status", "") == "completed") {
      ++completed;
      EXPECT_EQ(r.value("path_class", ""), "lan-direct") << r.dump();
    }
  }
  EXPECT_EQ(completed, 1u) << history.dump();
  EXPECT_EQ(read_all(x / "pending_sends.json"), "{}");
  EXPECT_EQ(read_all(y / "answered_offers.json"),
            "{\"" + offer_id + R"(":{"accept":true,"phase":"PendingServer"}})");
}

}  // namespace detail_peer_offer_net_test
}  // namespace qv::testing::peer_e2e
