// Scripted sessions of the built qv-invoke: lines in, the exact lines out.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace {

// What one scripted run left behind. A repeated id keeps its last line in `answers`, and events
// appear in `lines` alone, so tests compare the two to notice extra output.
struct Session {
  ChildResult result;
  std::map<std::string, std::string> answers;  // id -> the whole answer line
  std::vector<std::string> lines;              // every output line, in order
};

// Runs the host once over a prepared script, from start to end of input. The script is written
// into the data home itself, next to the application folder, and goes away with it.
Session run_session(const std::filesystem::path& data_home, const std::vector<std::string>& input) {
  const auto script = data_home / "script.jsonl";
  {
    // Leaving this block closes the file, so every request is on disk before the shell opens it.
    std::ofstream f(script);
    for (const auto& l : input) f << l << "\n";
  }
  Session s;
  s.result = run_command_with_timeout({"/bin/sh", "-c", sibling_program("qv-invoke") + " < '" + script.string() + "'"},
                                      {{"QV_DATA_HOME", data_home.string()}, {"QV_LOG", "off"}}, 120'000);
  std::istringstream out(s.result.out);
  for (std::string line; std::getline(out, line);) {
    s.lines.push_back(line);
    // A line that does not parse is still kept in `lines` but gets no entry in `answers`. The key
    // is the id as JSON text: 12 becomes "12", and a null id becomes "null".
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id")) s.answers[j["id"].dump()] = line;
  }
  return s;
}

TEST(InvokeSession, AnswersBeforeTheCoreExists) {
  TempDir home;
  // Requests 2 to 4 differ from core_version by a capital, a trailing space and a missing letter,
  // since names must match exactly. Requests 7, 8 and 11 have bad or absent arguments.
  auto s = run_session(home.path(), {
                                        R"x({"id":1,"cmd":"core_version"})x",
                                        R"x({"id":2,"cmd":"Core_version"})x",
                                        R"x({"id":3,"cmd":"core_version "})x",
                                        R"x({"id":4,"cmd":"core_versio"})x",
                                        R"x({"id":5,"cmd":"get_account_id"})x",
                                        R"x({"id":6,"cmd":"debug_snapshot"})x",
                                        R"x({"id":7,"cmd":"set_read_receipts","args":{"on":1}})x",
                                        R"x({"id":8,"cmd":"set_read_receipts"})x",
                                        R"x({"id":9,"cmd":"get_init_state"})x",
                                        R"x({"id":10,"cmd":"has_account"})x",
                                        R"x({"id":11,"cmd":"ask_nearby_friend"})x",
                                        R"x(not json)x",
                                        R"x({"id":12})x",
                                        R"x({"id":13,"cmd":"core_version","args":[1]})x",
                                    });
  ASSERT_TRUE(s.result.exited_ok()) << s.result.err;
  // The argument errors for 7, 8 and 11 come back although no core exists, so arguments are
  // checked before the core is needed. The line that is no JSON has no id to repeat and is
  // answered under null. The version in the first entry is spelled out, so it has to change
  // together with the one the host reports.
  const std::map<std::string, std::string> want = {
      {"1", R"x({"id":1,"ok":"1.1.4"})x"},
      {"2", R"x({"id":2,"err":"Command Core_version not found"})x"},
      {"3", R"x({"id":3,"err":"Command core_version  not found"})x"},
      {"4", R"x({"id":4,"err":"Command core_versio not found"})x"},
      {"5", R"x({"id":5,"err":{"code":"Internal","message":"core not initialised (call new_core first)","errorCode":null}})x"},
      {"6", R"x({"id":6,"ok":"{\"name\":\"core_session\",\"initialized\":false}"})x"},
      {"7", R"x({"id":7,"err":"invalid args `on` for command `set_read_receipts`: invalid type: integer `1`, expected a boolean"})x"},
      {"8", R"x({"id":8,"err":"invalid args `on` for command `set_read_receipts`: command set_read_receipts missing required key on"})x"},
      {"9", R"x({"id":9,"ok":"NotInitialized"})x"},
      {"10", R"x({"id":10,"ok":false})x"},
      {"11", R"x({"id":11,"err":"invalid args `deviceId` for command `ask_nearby_friend`: command ask_nearby_friend missing required key deviceId"})x"},
      {"null", R"x({"id":null,"err":"qv-invoke: bad request: not a JSON value"})x"},
      {"12", R"x({"id":12,"err":"qv-invoke: bad request: \"cmd\" must be a string"})x"},
      {"13", R"x({"id":13,"err":"qv-invoke: bad request: \"args\" must be an object"})x"},
  };
  EXPECT_EQ(s.answers, want);
  // The map would hide an event or a second answer to the same id; the line count does not.
  // Fourteen requests must give exactly fourteen lines.
  EXPECT_EQ(s.lines.size(), want.size());
}

std::string data_folder(const TempDir& home) { return (home.path() / "com.quorvane.app").string(); }

// Counts lines that hold the text, not occurrences, so two on one line count once. A file that
// cannot be opened gives 0.
int count_in_file(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream f(file);
  int n = 0;
  for (std::string line; std::getline(f, line);) n += line.find(needle) != std::string::npos;
  return n;
}

TEST(InvokeSession, FreshFolderOpensOnceAndAnnouncesSettings) {
  TempDir home;
  // Both requests go to the same host. The second new_core is answered like the first but must not
  // open the core again, which the single "core launched" line in the journal below shows.
  auto s = run_session(home.path(), {
                                        R"x({"id":1,"cmd":"new_core"})x",
                                        R"x({"id":2,"cmd":"new_core","args":{"downloadDir":null}})x",
                                    });
  ASSERT_TRUE(s.result.exited_ok()) << s.result.err;
  EXPECT_EQ(s.answers["1"], R"x({"id":1,"ok":null})x");
  EXPECT_EQ(s.answers["2"], R"x({"id":2,"ok":null})x");
  const std::filesystem::path dir = data_folder(home);
  EXPECT_TRUE(std::filesystem::exists(dir / "keystore.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "downloads"));
  EXPECT_EQ(count_in_file(dir / "error-journal.jsonl", "core launched"), 1);
  // Exactly read, write and search for the owner and nothing for group or others; the mask drops
  // the file type bits before the comparison.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  // A second host opens the folder the first one left, so from here on the answers are those of an
  // existing folder that still has no account.
  InvokeProcess p(home.path());
  using Lines = std::vector<std::string>;
  EXPECT_EQ(p.call(1, "new_core"), (Lines{R"x({"id":1,"ok":null})x"}));
  // A running core without an account gives the same state as no core at all; has_account is false
  // in both cases too.
  EXPECT_EQ(p.call(2, "get_init_state"), (Lines{R"x({"id":2,"ok":"NotInitialized"})x"}));
  EXPECT_EQ(p.call(3, "has_account"), (Lines{R"x({"id":3,"ok":false})x"}));
  const std::string no_account = R"x({"code":"NoAccount","message":"no account provisioned on this device","errorCode":"E-1C01"})x";
  EXPECT_EQ(p.call(4, "get_account_id"), (Lines{R"x({"id":4,"err":)x" + no_account + "}"}));
  EXPECT_EQ(p.call(5, "get_self_cert"), (Lines{R"x({"id":5,"err":)x" + no_account + "}"}));
  // This command words the refusal in its own way, with a shorter message and a null errorCode, so
  // no_account cannot be reused here.
  EXPECT_EQ(p.call(6, "keystore_backend"),
            (Lines{R"x({"id":6,"err":{"code":"NoAccount","message":"no account","errorCode":null}})x"}));
  // No listener is registered yet, so the change gives an answer and no event. After the next
  // call, the same command writes onSettingsChanged ahead of its answer.
  EXPECT_EQ(p.call(7, "set_read_receipts", R"x({"on":true})x"), (Lines{R"x({"id":7,"ok":null})x"}));
  EXPECT_EQ(p.call(8, "register_transfer_offer_listener"), (Lines{R"x({"id":8,"ok":null})x"}));
  EXPECT_EQ(p.call(9, "set_read_receipts", R"x({"on":false})x"),
            (Lines{R"x({"event":"onSettingsChanged","payload":null})x", R"x({"id":9,"ok":null})x"}));
  EXPECT_EQ(p.call(10, "set_auto_lock_minutes", R"x({"minutes":null})x"),
            (Lines{R"x({"event":"onSettingsChanged","payload":null})x", R"x({"id":10,"ok":null})x"}));
  EXPECT_EQ(p.call(11, "auto_lock_minutes"), (Lines{R"x({"id":11,"ok":null})x"}));
  EXPECT_EQ(p.call(12, "list_transfer_history"), (Lines{R"x({"id":12,"ok":[]})x"}));
  EXPECT_EQ(p.finish(), 0);
}

TEST(InvokeSession, ProvisionedDeviceAnswersItsIdentityAndRenames) {
  TempDir home;
  const std::string dir = data_folder(home);
  auto made = run_command_with_timeout({sibling_program("qv-fixture"), "provision", dir, "Alpha"}, {}, 60'000);
  ASSERT_TRUE(made.exited_ok()) << made.err;
  InvokeProcess p(home.path());
  using Lines = std::vector<std::string>;
  EXPECT_EQ(p.call(1, "new_core"), (Lines{R"x({"id":1,"ok":null})x"}));
  EXPECT_EQ(p.call(2, "get_init_state"), (Lines{R"x({"id":2,"ok":"Ready"})x"}));
  EXPECT_EQ(p.call(3, "has_account"), (Lines{R"x({"id":3,"ok":true})x"}));
  EXPECT_EQ(p.call(4, "keystore_backend"), (Lines{R"x({"id":4,"ok":"PassphraseWrappedFile"})x"}));
  auto device = nlohmann::json::parse(p.call(5, "get_device_id").back())["ok"].get<std::string>();
  // Fatal on purpose: the id is pasted into later requests, and a wrong one would make their
  // answers meaningless.
  ASSERT_EQ(device.size(), 64u);
  auto account = nlohmann::json::parse(p.call(6, "get_account_id").back())["ok"].get<std::string>();
  EXPECT_EQ(account.size(), 64u);
  auto self = nlohmann::json::parse(p.call(7, "get_self_cert").back())["ok"];
  EXPECT_EQ(self["deviceId"], device);
  EXPECT_EQ(self["name"], "Alpha");
  EXPECT_EQ(self["isSelf"], true);
  EXPECT_EQ(self["needsUpdate"], false);
  EXPECT_EQ(self["avatar"], nullptr);
  EXPECT_EQ(self["last_active_at_writer"], "");

  // The rename below is announced through this registration; it has to come first for
  // onRosterUpdated to be among the lines of that call.
  EXPECT_EQ(p.call(8, "register_unified_listeners"), (Lines{R"x({"id":8,"ok":null})x"}));
  // Seven characters over what is kept: a name of 70 is cut to 63 rather than refused. The event,
  // the own certificate and the device list must all show the cut name.
  const std::string seventy(70, 'n');
  auto renamed = p.call(9, "set_device_display_name", R"x({"deviceId":")x" + device + R"x(","name":")x" + seventy + "\"}");
  // Two lines are expected, the event and then the answer, and both are indexed below, so any
  // other number has to stop the test here.
  ASSERT_EQ(renamed.size(), 2u);
  auto event = nlohmann::json::parse(renamed[0]);
  EXPECT_EQ(event["event"], "onRosterUpdated");
  ASSERT_EQ(event["payload"]["roster"].size(), 1u);
  EXPECT_EQ(event["payload"]["roster"][0]["name"], std::string(63, 'n'));
  EXPECT_EQ(event["payload"]["roster"][0]["isSelf"], true);
  EXPECT_EQ(renamed[1], R"x({"id":9,"ok":null})x");
  self = nlohmann::json::parse(p.call(10, "get_self_cert").back())["ok"];
  EXPECT_EQ(self["name"], std::string(63, 'n'));
  auto listed = nlohmann::json::parse(p.call(11, "list_devices").back())["ok"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], std::string(63, 'n'));

  // An id of the right length that belongs to no device, so the refusal is about an unknown device
  // and not a malformed id.
  auto other = nlohmann::json::parse(
      p.call(12, "set_device_display_name", R"x({"deviceId":")x" + std::string(64, 'a') + R"x(","name":"x"})x").back());
  EXPECT_EQ(other["err"]["code"], "UnknownDevice");
  auto empty = nlohmann::json::parse(p.call(13, "set_device_display_name", R"x({"deviceId":")x" + device + R"x(","name":""})x").back());
  EXPECT_EQ(empty["err"]["code"], "InvalidArgument");
  EXPECT_EQ(empty["err"]["message"], "display name must not be empty");
  // Ids compare byte for byte: this device's own id in upper case names no device.
  std::string shouted = device;
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](unsigned char ch) { return std::toupper(ch); });
  auto upper = nlohmann::json::parse(p.call(14, "set_device_display_name", R"x({"deviceId":")x" + shouted + R"x(","name":"x"})x").back());
  EXPECT_EQ(upper["err"]["code"], "UnknownDevice");
  EXPECT_EQ(upper["err"]["message"], "unknown device: " + shouted);
  EXPECT_EQ(p.finish(), 0);
}

// Switching visibility off needs no network, so this runs anywhere; switching
// it on is the namespace tests' part.
TEST(InvokeSession, TheNearbyListenersReportEveryVisibilityCallOnce) {
  TempDir home;
  InvokeProcess p(home.path());
  using Lines = std::vector<std::string>;
  const std::string no_core =
      R"x({"id":1,"err":{"code":"Internal","message":"core not initialised (call new_core first)","errorCode":null}})x";
  EXPECT_EQ(p.call(1, "register_nearby_listeners"), (Lines{no_core}));
  EXPECT_EQ(p.call(2, "new_core"), (Lines{R"x({"id":2,"ok":null})x"}));
  const std::string off = R"x({"visible":false,"timeoutSecs":0})x";
  // Without a listener the call still succeeds and writes its answer alone.
  EXPECT_EQ(p.call(3, "set_nearby_visible", off), (Lines{R"x({"id":3,"ok":null})x"})) << "an event with no listener";
  EXPECT_EQ(p.call(4, "register_nearby_listeners"), (Lines{R"x({"id":4,"ok":null})x"}));
  // A second registration replaces the first: one event per call, not two.
  EXPECT_EQ(p.call(5, "register_nearby_listeners"), (Lines{R"x({"id":5,"ok":null})x"}));
  const std::string event = R"x({"event":"onNearbyVisibilityChanged","payload":{"visible":false}})x";
  EXPECT_EQ(p.call(6, "set_nearby_visible", off), (Lines{event, R"x({"id":6,"ok":null})x"}));
  // Visibility was already off, yet the event is sent again: it follows each call, not each
  // change. The timeout of 60 does not appear in the payload.
  EXPECT_EQ(p.call(7, "set_nearby_visible", R"x({"visible":false,"timeoutSecs":60})x"),
            (Lines{event, R"x({"id":7,"ok":null})x"}));
  EXPECT_EQ(p.call(8, "is_nearby_visible"), (Lines{R"x({"id":8,"ok":false})x"}));
  EXPECT_EQ(p.finish(), 0);
}

TEST(InvokeSession, JoinedDevicesListEachOther) {
  TempDir home_a;
  TempDir home_b;
  ASSERT_TRUE(run_command_with_timeout({sibling_program("qv-fixture"), "provision", data_folder(home_a), "Alpha"}, {}, 60'000).exited_ok());
  auto joined = run_command_with_timeout({sibling_program("qv-fixture"), "join", data_folder(home_a), data_folder(home_b), "Beta"}, {}, 60'000);
  ASSERT_TRUE(joined.exited_ok()) << joined.err;
  // One host at a time, each ended before the next starts, so both entries must come from what the
  // fixture stored and not from the two hosts talking.
  for (const TempDir* home : {&home_a, &home_b}) {
    InvokeProcess p(home->path());
    p.call(1, "new_core");
    auto listed = nlohmann::json::parse(p.call(2, "list_devices").back())["ok"];
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    std::set<std::string> names;
    int selves = 0;
    for (const auto& v : listed) {
      names.insert(v["name"].get<std::string>());
      // Adds one for each entry marked as the device itself; the total must be one on either side,
      // whichever home is open.
      selves += v["isSelf"].get<bool>();
    }
    EXPECT_EQ(names, (std::set<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(selves, 1);
    EXPECT_EQ(p.finish(), 0);
  }
}

// A host that is gone fails the request that found it gone, and the test
// program goes on to report it.
TEST(InvokeProcessRequests, ARequestToAHostThatIsGoneFailsTheCheckNotTheProgram) {
  TempDir home;
  // Lets go of its input first, then answers a call 0 and ends.
  InvokeProcess gone(home.path(), {"/bin/sh", "-c", R"(exec 0<&-; echo '{"id":0,"ok":null}')"});
  // Without this wait the request could be written while the shell still has its input open, and
  // the expected failure would not occur.
  ASSERT_TRUE(gone.answer_of(0, 10'000));
  // Passes when the send raises exactly one non-fatal failure containing this text, so the broken
  // socket is caught here and not counted against the test.
  EXPECT_NONFATAL_FAILURE(gone.send(1, "new_core", ""), "qv-invoke took no request");
}

}  // namespace
}  // namespace qv::testing
