// Scripted sessions of the built qv-invoke: lines in, the exact lines out.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace {

struct Session {
  ChildResult result;
  std::map<std::string, std::string> answers;  // id -> the whole answer line
  std::vector<std::string> lines;              // every output line, in order
};

Session run_session(const std::filesystem::path& data_home, const std::vector<std::string>& input) {
  const auto script = data_home / "script.jsonl";
  {
    std::ofstream f(script);
    for (const auto& l : input) f << l << "\n";
  }
  Session s;
  s.result = run_command_with_timeout({"/bin/sh", "-c", std::string(QV_INVOKE_PATH) + " < '" + script.string() + "'"},
                                      {{"QV_DATA_HOME", data_home.string()}, {"QV_LOG", "off"}}, 120'000);
  std::istringstream out(s.result.out);
  for (std::string line; std::getline(out, line);) {
    s.lines.push_back(line);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id")) s.answers[j["id"].dump()] = line;
  }
  return s;
}

TEST(InvokeSession, AnswersBeforeTheCoreExists) {
  TempDir home;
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
                                        R"x({"id":11,"cmd":"firewall_status"})x",
                                        R"x(not json)x",
                                        R"x({"id":12})x",
                                        R"x({"id":13,"cmd":"core_version","args":[1]})x",
                                    });
  ASSERT_TRUE(s.result.exited_ok()) << s.result.err;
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
      {"11", R"x({"id":11,"err":{"code":"Internal","message":"command firewall_status is not available yet","errorCode":null}})x"},
      {"null", R"x({"id":null,"err":"qv-invoke: bad request: not a JSON value"})x"},
      {"12", R"x({"id":12,"err":"qv-invoke: bad request: \"cmd\" must be a string"})x"},
      {"13", R"x({"id":13,"err":"qv-invoke: bad request: \"args\" must be an object"})x"},
  };
  EXPECT_EQ(s.answers, want);
  EXPECT_EQ(s.lines.size(), want.size());
}

}  // namespace
}  // namespace qv::testing
