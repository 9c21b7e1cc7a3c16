// The offer commands' own refusals, in the order the page meets them, and
// the service's answers that reach the page through them, on one device with
// no account server: an offer to this account then travels serverless.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "testing/account_shell.h"
#include "testing/eventually.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace transfer_offer_commands_test_detail {

using Json = nlohmann::json;

// A refusal the command makes itself: no catalogue code.
std::string refusal(const char* code, const std::string& message) {
  return Json{{"code", code}, {"message", message}, {"errorCode", nullptr}}.dump();
}
// The service's InvalidArgument, with the catalogue's code.
std::string service_refusal(const std::string& message) {
  return Json{{"code", "InvalidArgument"}, {"message", message}, {"errorCode", "E-1001"}}.dump();
}

struct Case {
  const char* command;
  Json args;
  std::string answer;  // the whole JSON the call is refused with
};

void run(qv::testing::AccountShell& s, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(Json::parse(s.call(c.command, c.args.dump()).json), Json::parse(c.answer));
  }
}

Json plus(Json args, const char* key, const char* value) {
  args[key] = value;
  return args;
}

TEST(TransferOfferCommands, WithoutACoreEveryCommandSaysSoFirst) {
  qv::testing::AccountShell s;
  const std::string no_core = refusal("Internal", "core not initialised (call new_core first)");
  const Json bad_create = {{"toAccount", "NOT-HEX"}, {"files", Json::array()}, {"paths", Json::array()}};
  run(s, {
             {"create_transfer_offer", bad_create, no_core},
             {"create_transfer_offer_to_device", plus(bad_create, "targetDeviceId", "d"), no_core},
             {"cancel_transfer_offer", {{"offerId", ""}}, no_core},
             {"respond_transfer_offer", {{"offerId", "x"}, {"accept", true}}, no_core},
             {"respond_transfer_offer_to_device", {{"offerId", "x"}, {"accept", false}, {"destDeviceId", "d"}}, no_core},
             {"retry_offer_send", {{"offerId", "x"}}, no_core},
             {"send_offer_files_via_mailbox", {{"offerId", "x"}}, no_core},
         });
}

class TransferOfferCommandsWithCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(s.call("new_core").json, "null");
    ASSERT_EQ(s.call("create_account", Json{{"displayName", "Anna"}}.dump()).json, "null");
    account = Json::parse(s.call("get_account_id").json).get<std::string>();
  }
  // The page's description of a new file of `size` bytes, and its path entry.
  std::pair<Json, Json> described(const std::string& name, std::size_t size) {
    const auto path = files.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'q');
    auto meta = s.call("read_file_meta", Json{{"localPath", path}, {"blockSize", 0}}.dump());
    EXPECT_TRUE(meta.ok) << meta.json;
    Json m = Json::parse(meta.json);
    return {m, Json{{"fileId", m.at("fileId")}, {"path", path}}};
  }
  std::size_t events(const std::string& name, const std::string& payload) {
    auto app = std::dynamic_pointer_cast<qv::testing::RecordingAppHandle>(s.shell().app());
    std::size_t n = 0;
    for (const auto& [event, body] : app->events()) n += event == name && body == payload;
    return n;
  }

  qv::testing::AccountShell s;
  qv::testing::TempDir files;
  std::string account;
};

TEST_F(TransferOfferCommandsWithCore, TheCreateCommandsCheckTheAccountThenTheFilesInListOrder) {
  const auto [a, a_entry] = described("a.txt", 3);
  const auto [b, b_entry] = described("b.txt", 4);
  const std::string a_id = a.at("fileId");
  const std::string b_id = b.at("fileId");
  Json bad_hex = b;
  bad_hex["merkleRoot"] = "zz";
  Json bad_id = b;
  bad_id["fileId"] = "0011";
  const Json bad_id_entry = {{"fileId", "0011"}, {"path", b_entry.at("path")}};
  // The lists spelled as arrays: a braced single value would be the value itself.
  using List = std::vector<Json>;
  const auto create = [&](const std::string& to, List metas, List paths) {
    return Json{{"toAccount", to}, {"files", Json(std::move(metas))}, {"paths", Json(std::move(paths))}};
  };
  const std::string bad_account = refusal("InvalidArgument", "account_id must be 64 lowercase hex chars");
  const List none;
  run(s, {
             // The account comes before the empty list.
             {"create_transfer_offer", create(std::string(64, 'A'), none, none), bad_account},
             {"create_transfer_offer", create(std::string(63, 'a'), none, none), bad_account},
             {"create_transfer_offer", create(std::string(65, 'a'), none, none), bad_account},
             {"create_transfer_offer", create(account, none, none),
              refusal("InvalidArgument", "create_transfer_offer: no files")},
             // An entry naming no file fails though every file has a good one.
             {"create_transfer_offer", create(account, {a}, {a_entry, {{"fileId", "00"}, {"path", "/x"}}}),
              refusal("InvalidArgument", "unknown file_id: 00")},
             // The first file in list order decides; its path before its hex.
             {"create_transfer_offer", create(account, {a, b}, {b_entry}),
              refusal("InvalidArgument", "no local file path set for file " + a_id)},
             {"create_transfer_offer", create(account, {a, bad_hex}, {a_entry}),
              refusal("InvalidArgument", "no local file path set for file " + b_id)},
             {"create_transfer_offer", create(account, {a, bad_hex}, {a_entry, b_entry}),
              refusal("InvalidArgument", "merkle_root must be 32-byte hex")},
             {"create_transfer_offer_to_device",
              plus(create(account, {bad_id}, {bad_id_entry}), "targetDeviceId", "d"),
              refusal("InvalidArgument", "file_id must be 16-byte hex")},
         });
  // A missing or mistyped argument is the argument reader's, named.
  for (const auto& [command, args, key] : std::vector<std::tuple<const char*, Json, const char*>>{
           {"create_transfer_offer", {{"files", Json::array()}, {"paths", Json::array()}}, "toAccount"},
           {"create_transfer_offer_to_device", create(account, {a}, {a_entry}), "targetDeviceId"},
           {"respond_transfer_offer", {{"offerId", "x"}, {"accept", "yes"}}, "accept"},
           {"respond_transfer_offer_to_device", {{"offerId", "x"}, {"accept", true}}, "destDeviceId"},
           {"cancel_transfer_offer", {{"offerId", 7}}, "offerId"},
       }) {
    auto answer = s.call(command, args.dump());
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_NE(answer.json.find(std::string("invalid args `") + key + "` for command `" + command + "`"),
              std::string::npos)
        << answer.json;
  }
}

TEST_F(TransferOfferCommandsWithCore, AnOfferIdTheServiceDoesNotKnowIsItsToRefuse) {
  const std::string unknown(64, '7');
  run(s, {
             {"cancel_transfer_offer", {{"offerId", ""}}, service_refusal(R"(cancel: bad offer id "")")},
             {"cancel_transfer_offer", {{"offerId", std::string(65, 'x')}},
              service_refusal( "cancel: bad offer id \"" + std::string(65, 'x') + "\"")},
             {"retry_offer_send", {{"offerId", unknown}}, service_refusal("no pending send for offer " + unknown)},
             {"send_offer_files_via_mailbox", {{"offerId", unknown}}, service_refusal("no pending send for offer " + unknown)},
             {"respond_transfer_offer_to_device", {{"offerId", unknown}, {"accept", false}, {"destDeviceId", "elsewhere"}},
              service_refusal("a declined offer cannot be redirected to another device")},
         });
  // An id of 1 to 64 bytes that names no offer is cancelled without a word.
  EXPECT_EQ(s.call("cancel_transfer_offer", Json{{"offerId", unknown}}.dump()).json, "null");
}

TEST_F(TransferOfferCommandsWithCore, AnOfferMadeWithoutTheServerIsNamedAndCancelledWithItsEvent) {
  ASSERT_EQ(s.call("register_transfer_offer_listener").json, "null");
  // A second registration replaces the first: each event arrives once.
  ASSERT_EQ(s.call("register_transfer_offer_listener").json, "null");
  const auto [a, a_entry] = described("a.txt", 3);
  auto made = s.call("create_transfer_offer", Json{{"toAccount", account}, {"files", {a}}, {"paths", {a_entry}}}.dump());
  ASSERT_TRUE(made.ok) << made.json;
  const std::string id = Json::parse(made.json).get<std::string>();
  EXPECT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(s.call("cancel_transfer_offer", Json{{"offerId", id}}.dump()).json, "null");
  const std::string cancelled = Json{{"offer_id", id}, {"status", "cancelled"}}.dump();
  EXPECT_TRUE(qv::testing::eventually([&] { return events("onOfferStatus", cancelled) > 0; }));
  EXPECT_EQ(events("onOfferStatus", cancelled), 1u);
}

}  // namespace transfer_offer_commands_test_detail
}  // namespace qv::desktop
