// The offer commands between two friends, each a desktop shell of its own on
// one stepped clock, against the test account server: Anna offers a file to
// Bert's device, Bert's page is told of it with the file's name, and Bert's
// answer (accept, decline, or none until the offer expires) reaches Anna's
// page as the offer's status.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "desktop/commands/command_context.h"
#include "testing/account_server.h"
#include "testing/account_shell.h"
#include "testing/registered_shell.h"
#include "testing/eventually.h"
#include "testing/file_contents.h"
#include "testing/offer_road_steps.h"
#include "testing/recording_app_handle.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace transfer_offer_commands_net_test_detail {

using nlohmann::json;

desktop::ShellOptions on_clock(const Clock& clock) {
  desktop::ShellOptions o;
  o.clock = &clock;
  return o;
}

class TransferOfferCommandsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::start_two_friends(server, anna, anna_id, bert, bert_id);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bert.call("list_friends").ok);
    for (auto* s : {&anna, &bert}) {
      ASSERT_EQ(s->call("register_transfer_offer_listener").json, "null");
      ASSERT_EQ(s->call("start_presence_heartbeat").json, "null");
    }
    const auto file = files.path() / "notes.txt";
    std::ofstream(file) << "twelve bytes";
    auto meta = anna.call("read_file_meta", json{{"localPath", file}, {"blockSize", 0}}.dump());
    ASSERT_TRUE(meta.ok) << meta.json;
    note = json::parse(meta.json);
    note_entry = json{{"fileId", note.at("fileId")}, {"path", file}};
  }

  static std::string device_of(qv::testing::AccountShell& s) {
    return (*current_core(s.shell()))->identity().current_device_id()->text();
  }
  static std::vector<json> events(qv::testing::AccountShell& s, const std::string& name) {
    auto app = std::dynamic_pointer_cast<qv::testing::RecordingAppHandle>(s.shell().app());
    std::vector<json> out;
    for (const auto& [event, payload] : app->events())
      if (event == name) out.push_back(json::parse(payload));
    return out;
  }
  static std::size_t count(qv::testing::AccountShell& s, const std::string& name, const json& payload) {
    const auto all = events(s, name);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), payload));
  }
  // Steps the clock a second at a time until `pred` holds.
  template <class P>
  bool advance_until(P pred, int seconds = 90) {
    return qv::testing::advance_until(clock, pred, 1'000, seconds);
  }

  std::string offer_to_bert() {
    auto made = anna.call("create_transfer_offer_to_device", json{{"toAccount", bert_id},
                                                                  {"files", {note}},
                                                                  {"paths", {note_entry}},
                                                                  {"targetDeviceId", device_of(bert)}}
                                                                 .dump());
    EXPECT_TRUE(made.ok) << made.json;
    return made.ok ? json::parse(made.json).get<std::string>() : "";
  }
  // Bert's page is shown the offer once, with Anna and the file named.
  void bert_is_offered(const std::string& id) {
    auto offered = [&] {
      for (const auto& e : events(bert, "onIncomingOffer"))
        if (e.value("offer_id", "") == id) return true;
      return false;
    };
    ASSERT_TRUE(advance_until(offered)) << id;
    std::size_t seen = 0;
    for (const auto& e : events(bert, "onIncomingOffer")) {
      if (e.value("offer_id", "") != id) continue;
      ++seen;
      EXPECT_EQ(e.at("from_account"), anna_id);
      EXPECT_EQ(e.at("files"), json::array({{{"name", "notes.txt"}, {"size", 12}}}));
      EXPECT_EQ(e.at("total_size"), 12);
    }
    EXPECT_EQ(seen, 1u);
  }
  // The history row of `id` on `s`'s page, once there is one.
  static std::optional<json> history_row(qv::testing::AccountShell& s, const std::string& id) {
    auto rows = json::parse(s.call("list_transfer_history", json{{"peer", nullptr}}.dump()).json);
    for (const auto& r : rows)
      if (r.dump().find(id) != std::string::npos) return r;
    return std::nullopt;
  }
  bool anna_heard(const std::string& id, const char* status) {
    return count(anna, "onOfferStatus", json{{"offer_id", id}, {"status", status}}) > 0;
  }

  // The server checks request times against the real clock.
  qv::testing::SteppedClock clock{1'000, system_clock().unix_ms()};
  std::unique_ptr<qv::testing::TestAccountServer> server;
  qv::testing::AccountShell anna{on_clock(clock)};
  qv::testing::AccountShell bert{on_clock(clock)};
  std::string anna_id;
  std::string bert_id;
  qv::testing::TempDir files;
  qv::testing::TempDir downloads;
  json note;
  json note_entry;
};

// Bert has no live road open to Anna here, so her delivery after the accept
// runs out of attempts on the clock and leaves the offer to the mailbox,
// which carries the file.
TEST_F(TransferOfferCommandsNet, AnAcceptedOfferIsCarriedThroughTheMailboxWhenNoLiveRoadIsOpen) {
  const std::string id = offer_to_bert();
  ASSERT_FALSE(id.empty());
  bert_is_offered(id);
  ASSERT_EQ(bert.call("respond_transfer_offer", json{{"offerId", id}, {"accept", true}}.dump()).json, "null");
  ASSERT_TRUE(advance_until([&] { return anna_heard(id, "accepted"); }));
  // A second answer from the page is the service's to ignore.
  EXPECT_EQ(bert.call("respond_transfer_offer", json{{"offerId", id}, {"accept", false}}.dump()).json, "null");
  // The delivery's attempts and back-offs, to their end: a row under the offer id.
  ASSERT_TRUE(advance_until([&] { return history_row(anna, id).has_value(); }, 240));
  auto sent = anna.call("send_offer_files_via_mailbox", json{{"offerId", id}}.dump());
  ASSERT_EQ(sent.json, "null");
  auto items = json::parse(bert.call("list_mailbox").json);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  ASSERT_TRUE(session::session_set_download_dir(**current_core(bert.shell()), downloads.path()).has_value());
  auto fetched = bert.call("fetch_mailbox_item", json{{"itemId", items[0].at("item_id")}}.dump());
  ASSERT_TRUE(fetched.ok) << fetched.json;
  EXPECT_EQ(qv::testing::file_text(downloads.path() / "notes.txt"), "twelve bytes");
  // Sent once: a second ask finds the offer delivered.
  EXPECT_EQ(anna.call("send_offer_files_via_mailbox", json{{"offerId", id}}.dump()).json, "null");
  EXPECT_EQ(json::parse(bert.call("list_mailbox").json).size(), 0u);
}

TEST_F(TransferOfferCommandsNet, ADeclinedOfferEndsWithADeclinedRowOnTheSendersPage) {
  const std::string id = offer_to_bert();
  ASSERT_FALSE(id.empty());
  bert_is_offered(id);
  ASSERT_EQ(bert.call("respond_transfer_offer", json{{"offerId", id}, {"accept", false}}.dump()).json, "null");
  ASSERT_TRUE(advance_until([&] { return anna_heard(id, "declined"); }));
  ASSERT_TRUE(qv::testing::eventually([&] { return history_row(anna, id).has_value(); }));
  EXPECT_NE(history_row(anna, id)->dump().find("eclined"), std::string::npos) << history_row(anna, id)->dump();
  // A declined offer is not sent through the mailbox.
  auto mailbox = anna.call("send_offer_files_via_mailbox", json{{"offerId", id}}.dump());
  EXPECT_FALSE(mailbox.ok) << mailbox.json;
  EXPECT_TRUE(events(anna, "onTransferFallbackAvailable").empty());
}

TEST_F(TransferOfferCommandsNet, AnUnansweredDeviceOfferExpiresAndOffersTheMailbox) {
  const std::string id = offer_to_bert();
  ASSERT_FALSE(id.empty());
  bert_is_offered(id);
  ASSERT_TRUE(advance_until([&] { return anna_heard(id, "expired"); }));
  EXPECT_TRUE(advance_until([&] { return !events(anna, "onTransferFallbackAvailable").empty(); }, 5));
  const auto fallback = events(anna, "onTransferFallbackAvailable");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].at("offer_id"), id);
  EXPECT_EQ(fallback[0].at("peer_account"), bert_id);
}

}  // namespace transfer_offer_commands_net_test_detail
}  // namespace qv::desktop
