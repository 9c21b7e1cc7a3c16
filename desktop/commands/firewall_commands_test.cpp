#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/fake_tools_test.h"
#include "desktop/commands/firewall_checks.h"
#include "desktop/commands/firewall_fix.h"
#include "core/platform/runtime/thread_name.h"
#include "testing/command_probe.h"
#include "testing/eventually.h"
#include "testing/file_contents.h"
#include "testing/manual_clock.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace detail_firewall_commands_test {

using qv::testing::call;

constexpr char kPorts[] = R"(["53317/udp","53317/tcp","53318/tcp","53319/udp","53319/tcp","53320/udp"])";

// firewall-cmd answering --state, --query-panic and every port query.
std::string firewalld(const std::string& state, const std::string& panic, const std::string& closed_port = "") {
  return "case \"$1\" in\n"
         "  --state) echo " + state + "; [ " + state + " = running ];;\n"
         "  --query-panic) echo " + panic + ";;\n"
         "  --query-port=" + (closed_port.empty() ? "none" : closed_port) + ") echo no; exit 1;;\n"
         "  --query-port=*) echo yes;;\n"
         "esac";
}

std::string print(const std::string& text, int code = 0) {
  return "cat <<'EOF'\n" + text + "\nEOF\nexit " + std::to_string(code);
}

constexpr char kUfwAllOpen[] =
    "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
    "22/tcp                     ALLOW       Anywhere\n"
    "53317                      ALLOW       Anywhere\n"
    "53318/tcp                  ALLOW       Anywhere\n"
    "53319,53320/udp            ALLOW       Anywhere\n"
    "53319/tcp                  ALLOW IN    Anywhere\n";
constexpr char kUfwOneMissing[] =
    "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
    "53317                      ALLOW       Anywhere\n"
    "53318/tcp                  DENY        Anywhere\n"
    "53319:53320/udp            ALLOW       Anywhere\n"
    "53319/tcp                  ALLOW       Anywhere\n";

std::string nft_ruleset(const std::string& table, const std::string& policy, bool our_rules) {
  std::string items = R"({"metainfo":{"version":"1.0.6"}},{"table":{"family":"inet","name":")" + table +
                      R"(","handle":1}},{"chain":{"family":"inet","table":")" + table +
                      R"(","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":")" + policy +
                      R"("}})";
  if (our_rules) {
    items += R"(,{"rule":{"family":"inet","table":")" + table +
             R"(","chain":"input","handle":3,"comment":"quorvane","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":{"set":[53317,53319,53320]}}},{"accept":null}]}})";
    items += R"(,{"rule":{"family":"inet","table":")" + table +
             R"(","chain":"input","handle":4,"comment":"quorvane","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":{"set":[53317,{"range":[53318,53319]}]}}},{"accept":null}]}})";
  }
  return R"({"nftables":[)" + items + "]}";
}

class FirewallCommands : public ::testing::Test {
 protected:
  // Tools written after this are still found: they are looked up per call.
  desktop::DesktopShell& shell() {
    if (!shell_) {
      ShellOptions o;
      o.tools = fake_.tools();
      FirewallTimings t;
      o.firewall = std::make_shared<FirewallChecks>(t, clock_, [this](std::chrono::milliseconds d) {
        // Stepping starts once the prompt has shown it runs: its line whole,
        // not only its file made (the shell makes it before writing into it).
        if (stepping_ && (step_after_.empty() || qv::testing::file_text(step_after_).ends_with('\n'))) {
          clock_.advance(static_cast<std::uint64_t>(d.count()));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      shell_ = std::make_unique<DesktopShell>(std::make_shared<qv::testing::RecordingAppHandle>(), std::move(o));
    }
    return *shell_;
  }
  nlohmann::json status() { return nlohmann::json::parse(call(shell(), "firewall_status").json); }
  std::string open_ports() { return call(shell(), "firewall_open_ports").json; }
  static std::string refusal(const std::string& code, const std::string& message) {
    return R"({"code":")" + code + R"(","message":)" + nlohmann::json(message).dump() + R"(,"errorCode":null})";
  }

  qv::testing::FakeTools fake_;
  qv::testing::ManualClock clock_;
  std::atomic<bool> stepping_{false};
  std::filesystem::path step_after_;
  std::unique_ptr<DesktopShell> shell_;
};

TEST_F(FirewallCommands, EachKindIsReadFromItsToolsOutput) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tools;
    std::string ufw_conf;
    const char* kind;
    const char* state;
    bool blocked;
    bool block_all;
  };
  const std::vector<Case> cases = {
      {"no tools at all", {}, "", "none", "not_needed", false, false},
      {"firewalld with every port open", {{"firewall-cmd", firewalld("running", "no")}}, "", "firewalld", "fixed",
       false, false},
      {"firewalld with one port closed", {{"firewall-cmd", firewalld("running", "no", "53319/tcp")}}, "",
       "firewalld", "needs_fix", true, false},
      {"firewalld in panic mode", {{"firewall-cmd", firewalld("running", "yes")}}, "", "firewalld", "needs_fix",
       false, true},
      {"firewalld not running, nothing else", {{"firewall-cmd", firewalld("not-running", "no")}}, "", "none",
       "not_needed", false, false},
      {"ufw with the six allowed in its several forms", {{"ufw", print(kUfwAllOpen)}}, "", "ufw", "fixed", false,
       false},
      {"ufw with one port denied", {{"ufw", print(kUfwOneMissing)}}, "", "ufw", "needs_fix", true, false},
      {"ufw's rules unreadable but switched on",
       {{"ufw", print("ERROR: You need to be root to run this script", 1)}},
       "# comment\nENABLED=yes\nLOGLEVEL=low\n", "ufw", "unknown", false, false},
      {"ufw unreadable and switched off",
       {{"ufw", print("ERROR: You need to be root to run this script", 1)}}, "ENABLED=no\n", "none", "not_needed",
       false, false},
      {"ufw inactive leaves the word to nftables",
       {{"ufw", print("Status: inactive")}, {"nft", print(nft_ruleset("filter", "drop", false))}}, "", "nftables",
       "needs_fix", true, false},
      {"an nftables drop chain with both rules", {{"nft", print(nft_ruleset("filter", "drop", true))}}, "",
       "nftables", "fixed", false, false},
      {"an nftables chain that accepts", {{"nft", print(nft_ruleset("filter", "accept", false))}}, "", "none",
       "not_needed", false, false},
      {"nftables unreadable", {{"nft", print("Operation not permitted", 1)}}, "", "none", "not_needed", false,
       false},
      {"firewalld comes before ufw",
       {{"firewall-cmd", firewalld("running", "no")}, {"ufw", print(kUfwOneMissing)}}, "", "firewalld", "fixed",
       false, false},
  };
  for (const auto& c : cases) {
    qv::testing::FakeTools fake;
    for (const auto& [name, body] : c.tools) fake.tool(name, body);
    if (!c.ufw_conf.empty()) fake.file("/etc/ufw/ufw.conf", c.ufw_conf);
    const std::string json = firewall_status_json(probe_firewall(fake.tools(), system_tool_runner(fake.tools())));
    const auto j = nlohmann::json::parse(json);
    EXPECT_EQ(j["kind"], c.kind) << c.name;
    EXPECT_EQ(j["state"], c.state) << c.name;
    EXPECT_EQ(j["allowed"], std::string(c.state) == "fixed") << c.name;
    EXPECT_EQ(j["blocked"], c.blocked) << c.name;
    EXPECT_EQ(j["blockAll"], c.block_all) << c.name;
    EXPECT_EQ(j["ports"].dump(), kPorts) << c.name;
  }
}

TEST_F(FirewallCommands, StatusAnswersInItsOrderAndTwoCallsWithinTheCacheProbeOnce) {
  EXPECT_EQ(call(shell(), "firewall_status").json,
            std::string(R"({"kind":"none","state":"not_needed","ports":)") + kPorts +
                R"(,"allowed":false,"blocked":false,"publicProfile":false,"blockAll":false})");
  // Tools that appear now are not seen until the cached probe is 2 s old.
  fake_.tool("firewall-cmd", firewalld("running", "no"));
  clock_.advance(1999);
  EXPECT_EQ(status()["kind"], "none");
  EXPECT_EQ(fake_.calls_of("firewall-cmd"), 0u);
  clock_.advance(1);
  const auto probing = call(shell(), "firewall_status");
  EXPECT_EQ(nlohmann::json::parse(probing.json)["state"], "fixed");
  EXPECT_EQ(probing.thread.rfind("qv-desktop-off", 0), 0u) << "a probe runs tools: " << probing.thread;
  const std::size_t probed = fake_.calls_of("firewall-cmd");
  EXPECT_EQ(probed, 8u) << "state, six ports, panic";
  const auto cached = call(shell(), "firewall_status");
  EXPECT_EQ(cached.json, probing.json);
  EXPECT_EQ(cached.thread, current_thread_name()) << "a cached probe is answered at once";
  EXPECT_EQ(fake_.calls_of("firewall-cmd"), probed);
}

TEST_F(FirewallCommands, TheFixRunsOnePrivilegedCommandPerKindAndAnswersWithItsUndoLines) {
  fake_.tool("pkexec", "exec \"$@\"");
  struct Case {
    std::string tool;
    std::string body;
    std::string command;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"firewall-cmd", firewalld("running", "no", "53317/udp"),
       "firewall-cmd --permanent --add-port=53317/udp --add-port=53317/tcp --add-port=53318/tcp "
       "--add-port=53319/udp --add-port=53319/tcp --add-port=53320/udp && firewall-cmd --reload",
       "Allowed quorvane's ports through firewalld. This is NOT limited to your local network: firewalld allows them "
       "on every network this computer joins.\nThe rules are permanent. To undo them:\n"
       "  sudo firewall-cmd --permanent --remove-port=53317/udp --remove-port=53317/tcp --remove-port=53318/tcp "
       "--remove-port=53319/udp --remove-port=53319/tcp --remove-port=53320/udp\n  sudo firewall-cmd --reload"},
      {"ufw", "[ \"$1\" = status ] && { " + print(kUfwOneMissing) + "; }; exit 0",
       "ufw allow 53317/udp && ufw allow 53317/tcp && ufw allow 53318/tcp && ufw allow 53319/udp && ufw allow "
       "53319/tcp && ufw allow 53320/udp",
       "Allowed quorvane's ports through ufw. This is NOT limited to your local network: ufw allows them on every "
       "network this computer joins.\nThe rules are permanent. To undo them:\n  sudo ufw delete allow 53317/udp\n"
       "  sudo ufw delete allow 53317/tcp\n  sudo ufw delete allow 53318/tcp\n  sudo ufw delete allow 53319/udp\n"
       "  sudo ufw delete allow 53319/tcp\n  sudo ufw delete allow 53320/udp"},
      {"nft",
       "case \"$*\" in\n  '-j list ruleset') " + print(nft_ruleset("filter", "drop", false)) +
           ";;\n  *udp*) echo 'insert rule # handle 7';;\n  *tcp*) echo 'insert rule # handle 8';;\nesac",
       "nft --echo --handle insert rule inet filter input udp dport { 53317, 53319, 53320 } accept comment quorvane "
       "&& nft --echo --handle insert rule inet filter input tcp dport { 53317, 53318, 53319 } accept comment "
       "quorvane",
       "Allowed quorvane's ports through nftables. This is NOT limited to your local network: nftables allows them "
       "on every network this computer joins.\nThe rules last until the rule set is reloaded. To undo them sooner:\n"
       "  sudo nft delete rule inet filter input handle 7\n  sudo nft delete rule inet filter input handle 8"},
  };
  for (const auto& c : cases) {
    for (const char* t : {"firewall-cmd", "ufw", "nft"}) std::filesystem::remove(fake_.bin() / t);
    std::filesystem::remove(fake_.log());
    fake_.tool(c.tool, c.body);
    EXPECT_EQ(open_ports(), nlohmann::json(c.answer).dump()) << c.tool;
    const auto calls = fake_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pkexec /bin/sh -c " + c.command), 1) << c.tool;
    clock_.advance(5000);  // past the cool-down
  }
}

TEST_F(FirewallCommands, ThePromptsEndsAreEachWorded) {
  fake_.tool("firewall-cmd", firewalld("running", "no", "53317/udp"));
  const std::string manual =
      "\nOr run these in a terminal:\n"
      "  sudo firewall-cmd --permanent --add-port=53317/udp --add-port=53317/tcp --add-port=53318/tcp "
      "--add-port=53319/udp --add-port=53319/tcp --add-port=53320/udp\n  sudo firewall-cmd --reload";
  struct Case {
    std::string pkexec;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"exit 126", refusal("InvalidArgument", "The administrator prompt was dismissed — nothing changed." + manual)},
      {"echo ' Not authorized ' >&2; exit 127",
       refusal("InvalidArgument", "The firewall command could not be run (exit 127). (Not authorized)" + manual)},
      {"exit 127", refusal("InvalidArgument", "The firewall command could not be run (exit 127)." + manual)},
      {"echo 'Error: INVALID_PORT' >&2; exit 1", refusal("Io", "Error: INVALID_PORT" + manual)},
      {"exit 1", refusal("Io", "The firewall command failed" + manual)},
      {"kill -9 $$", refusal("Io", "The firewall command failed" + manual)},
  };
  for (const auto& c : cases) {
    fake_.tool("pkexec", c.pkexec);
    EXPECT_EQ(open_ports(), c.answer) << c.pkexec;
    clock_.advance(5000);
  }
  std::filesystem::remove(fake_.bin() / "pkexec");
  EXPECT_EQ(open_ports(),
            refusal("Io", "Could not start the firewall change (No such file or directory)." + manual));
}

TEST_F(FirewallCommands, RefusalsComeBeforeAnyPrompt) {
  fake_.tool("pkexec", "exit 0");
  EXPECT_EQ(open_ports(),
            refusal("InvalidArgument", "No supported firewall (ufw or firewalld) is active, so there is nothing to open."));
  EXPECT_EQ(open_ports(), refusal("InvalidArgument", "Wait a few seconds before asking for the firewall change again."));
  clock_.advance(5000);
  fake_.tool("firewall-cmd", firewalld("running", "yes"));
  EXPECT_EQ(open_ports(), refusal("InvalidArgument",
                                  "firewalld is in panic mode, which drops every packet and overrides every allow "
                                  "rule. Turn it off (firewall-cmd --panic-off), then try again."));
  clock_.advance(5000);
  std::filesystem::remove(fake_.bin() / "firewall-cmd");
  // A table name that would change what the root shell runs.
  fake_.tool("nft", print(nft_ruleset("f;touch${IFS}/tmp/x", "drop", false)));
  EXPECT_EQ(open_ports(), refusal("InvalidArgument", std::string(kUnsafeNftNames)));
  EXPECT_EQ(fake_.calls_of("pkexec"), 0u);
}

TEST_F(FirewallCommands, OnePromptAtATimeAndARefusedCallDoesNotMoveTheCoolDown) {
  fake_.tool("firewall-cmd", firewalld("running", "no", "53317/udp"));
  const auto release = fake_.root() / "release";
  fake_.tool("pkexec", "while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done; exit 126");
  auto first = qv::testing::start_call(shell(), "firewall_open_ports");
  ASSERT_TRUE(qv::testing::eventually([&] { return fake_.calls_of("pkexec") == 1; }));
  clock_.advance(3000);
  EXPECT_EQ(open_ports(), refusal("InvalidArgument", "A firewall change is already waiting for your password."));
  std::ofstream(release) << "";
  const auto a = first.wait();
  ASSERT_TRUE(a);
  EXPECT_NE(a->json.find("The administrator prompt was dismissed"), std::string::npos) << a->json;
  clock_.advance(2000);  // 5 s after the first start, 2 s after the refused one
  EXPECT_NE(open_ports().find("The administrator prompt was dismissed"), std::string::npos);
}

TEST_F(FirewallCommands, APromptUnansweredFor120SecondsIsKilled) {
  fake_.tool("firewall-cmd", firewalld("running", "no", "53317/udp"));
  const auto pid_file = fake_.root() / "pid";
  fake_.tool("pkexec", "echo $$ > '" + pid_file.string() + "'; exec sleep 1000");
  step_after_ = pid_file;
  stepping_ = true;
  const std::uint64_t before = clock_.mono_ms();
  const std::string answer = open_ports();
  EXPECT_EQ(answer.rfind(R"({"code":"Io","message":"The password prompt timed out — nothing changed.\nOr run these in a terminal:\n  sudo firewall-cmd)", 0), 0u) << answer;
  EXPECT_GE(clock_.mono_ms() - before, 120000u);
  EXPECT_LT(clock_.mono_ms() - before, 120000u + 200u);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the prompt is gone";
}

TEST_F(FirewallCommands, TheSettingsOpenInTheFirstFirewallToolThatStarts) {
  EXPECT_EQ(call(shell(), "open_firewall_settings").json, refusal("InvalidArgument", "no settings launcher"));
  const auto launched = [&](const std::string& line) {
    return qv::testing::eventually([&] {
      const auto c = fake_.calls();
      return std::find(c.begin(), c.end(), line) != c.end();
    });
  };
  fake_.tool("gufw", "");
  EXPECT_EQ(call(shell(), "open_firewall_settings").json, "null");
  EXPECT_TRUE(launched("gufw "));
  fake_.tool("firewall-config", "");
  EXPECT_EQ(call(shell(), "open_firewall_settings").json, "null");
  EXPECT_TRUE(launched("firewall-config "));
  EXPECT_EQ(fake_.calls_of("gufw"), 1u);
}

TEST(FirewallFixText, ManualLinesSplitAtEachSeparator) {
  EXPECT_EQ(manual_fix_lines("a b && c & d ; e"), "  sudo a b\n  sudo c\n  sudo d\n  sudo e");
  EXPECT_EQ(manual_fix_instructions("x"), "Or run these in a terminal:\n  sudo x");
  // An insertion whose handle was not echoed is found by listing its chain.
  EXPECT_EQ(firewall_undo_command(FirewallKind::Nftables,
                                  "nft --echo --handle insert rule ip t c udp dport { 1 } accept comment quorvane",
                                  "no handle here"),
            "nft -a list chain ip t c");
}

}  // namespace detail_firewall_commands_test
}  // namespace qv::desktop
