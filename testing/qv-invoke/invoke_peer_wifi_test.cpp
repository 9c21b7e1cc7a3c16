// The peer Wi-Fi commands through the built qv-invoke, before any core: with
// no adapter, and with the simulated one the host registers when asked.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace {

// Feeds a whole script to one host and returns its answer lines keyed by id. A failed exit is
// reported without stopping, so the caller still compares whatever answers came.
std::map<std::string, std::string> answers_of(const TempDir& home, const std::vector<std::string>& input,
                                              std::optional<std::string> sim) {
  const auto script = home.path() / "script.jsonl";
  {
    // The inner block closes the stream, which flushes the script to disk before the shell opens
    // it.
    std::ofstream f(script);
    for (const auto& l : input) f << l << "\n";
  }
  // Redirecting a file gives the host an end of input after the last request, so it exits by
  // itself. The quotes keep a path with spaces in one piece.
  auto r = run_command_with_timeout({"/bin/sh", "-c", sibling_program("qv-invoke") + " < '" + script.string() + "'"},
                                    {{"QV_DATA_HOME", home.path().string()}, {"QV_LOG", "off"}, {"QV_PEER_WIFI_SIM", sim}},
                                    120'000);
  EXPECT_TRUE(r.exited_ok()) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON parses to a value that is no object and is
    // skipped. The key is the id as JSON text, so id 1 is found under "1".
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id")) out[j["id"].dump()] = line;
  }
  return out;
}

TEST(InvokePeerWifi, CapabilitiesAndConsentAnswersBeforeNewCore) {
  const std::vector<std::string> script = {
      R"x({"id":1,"cmd":"peer_wifi_capabilities"})x",
      R"x({"id":2,"cmd":"respond_peer_wifi_consent","args":{"sessionId":"00112233445566778899aabbccddeeff","accept":true}})x",
      R"x({"id":3,"cmd":"respond_peer_wifi_consent","args":{"sessionId":"00112233445566778899aabbccddeeff"}})x",
  };
  struct Case {
    std::optional<std::string> sim;
    std::string caps;
  };
  // Each capability named in the list turns its field true: the second case sets two of the six
  // fields, and hosts_dhcp has no field in this answer.
  const Case cases[] = {
      {std::nullopt,
       R"x({"id":1,"ok":{"can_host_ap":false,"can_join_ap":false,"join_needs_prompt":false,"host_keeps_sta":false,"join_keeps_sta":false,"awdl":false}})x"},
      {"can_host_ap,join_keeps_sta,hosts_dhcp",
       R"x({"id":1,"ok":{"can_host_ap":true,"can_join_ap":false,"join_needs_prompt":false,"host_keeps_sta":false,"join_keeps_sta":true,"awdl":false}})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim.value_or("no adapter"));
    TempDir home;
    auto a = answers_of(home, script, c.sim);
    EXPECT_EQ(a["1"], c.caps);
    EXPECT_EQ(a["2"], R"x({"id":2,"ok":false})x");
    EXPECT_EQ(a["3"],
              R"x({"id":3,"err":"invalid args `accept` for command `respond_peer_wifi_consent`: command respond_peer_wifi_consent missing required key accept"})x");
  }
}

}  // namespace
}  // namespace qv::testing
