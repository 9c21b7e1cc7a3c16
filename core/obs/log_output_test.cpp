// What a fresh process writes: the text layer under different QV_LOG values,
// and the core's fallback pipeline. Each case runs this test program again as a
// child, since the first pipeline installed stays for the whole process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string_view>

#include "core/obs/journal/journal_ring.h"
#include "core/obs/log.h"
#include "core/obs/log_setup.h"
#include "testing/child_process.h"
#include "testing/text_checks.h"

namespace qv::obs {
namespace {

// Marks a process as the child and picks its pipeline: "init" calls init_logging(), and any other
// value leaves the first logging call to install the fallback. LogOutputBody skips itself while it
// is unset.
constexpr const char* kChildVar = "QV_TEST_CHILD_LOG";

// The messages LogOutputBody logs, spelled the same in both places. No marker is a prefix of
// another, so a substring search can't take one for another.
const std::vector<std::string> kMarkers = {"own-info", "own-debug", "foreign-warn", "foreign-info",
                                           "desktop-info", "desktop-warn", "core-error"};

// Not a test of its own: the body the parent tests run in a child process.
TEST(ChildProcess, LogOutputBody) {
  // An ordinary run of the whole test program reaches this body too. Skipping there keeps it from
  // logging, and so from installing a pipeline, in the parent.
  const char* mode = std::getenv(kChildVar);
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of the log output tests";
  // This has to come before the first log call, which would otherwise install the fallback and
  // make init_logging() drop its own pipeline.
  if (std::string_view(mode) == "init") init_logging();
  log::info("qv::svc::probe", "own-info");
  log::debug("qv::svc::probe", "own-debug", {{"n", 2}});
  log::warn("tokio::net", "foreign-warn");
  log::info("tokio::net", "foreign-info");
  log::info("quorvane_desktop::app", "desktop-info");
  log::warn("quorvane_desktop::app", "desktop-warn", {{"k", 1}});
  log::error("qv_core::keystore", "core-error");
  // Whatever the text filter said, every own event reached the ring.
  std::vector<std::string> ring;
  // The limit of 100 is well above the seven events logged, so nothing is cut off. Only the two
  // tokio::net events are left out: qv::svc::probe and qv_core::keystore begin with "qv", and
  // quorvane_desktop counts through its own prefix.
  journal_ring().visit_newest(100, [&](const JournalEntry& e) { ring.push_back(e.message); });
  EXPECT_EQ(ring, (std::vector<std::string>{"own-info", "own-debug", "desktop-info", "desktop-warn", "core-error"}));
}

// Splits at each newline and drops it. A final newline adds no empty last line, so "a\nb\n" gives
// "a" and "b", while an empty line in the middle is kept. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // Without a further newline nl is npos, and substr cuts the oversized length down to the rest
    // of the text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The markers that appear as log lines (not gtest's own output).
std::set<std::string> shown_markers(const std::string& out) {
  std::set<std::string> shown;
  for (const auto& line : lines_of(out)) {
    for (const auto& m : kMarkers) {
      // The text layer puts a colon after the target, as in "qv::svc::probe: own-info". The
      // fallback writes "qv::svc::probe own-info", so its lines never count here.
      if (line.find(": " + m) != std::string::npos) shown.insert(m);
    }
  }
  return shown;
}

TEST(LogOutput, TextLayerFollowsTheFilterVariable) {
  struct Case {
    const char* name;
    std::optional<std::string> qv_log;
    std::optional<std::string> no_color;
    std::set<std::string> shown;
  };
  // Under "qv=info,qv_core=info,warn" own-debug is below qv's level, and the tokio and desktop
  // targets fall to the bare warn, which drops their info lines.
  const std::set<std::string> built_in = {"own-info", "foreign-warn", "desktop-warn", "core-error"};
  // In the malformed case own-debug stays hidden, which shows that the valid qv=debug is thrown
  // away together with qv=loud. In the case without a bare level core-error is hidden as well:
  // qv=debug does not reach qv_core, and a target no directive names writes nothing.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, built_in},
      {"one malformed directive", "qv=debug,qv=loud", std::nullopt, built_in},
      {"set but empty", "", std::nullopt, {}},
      {"own debug and foreign info", "qv=debug,tokio=info", std::nullopt,
       {"own-info", "own-debug", "foreign-warn", "foreign-info"}},
      {"bare level with NO_COLOR", "warn", "1", {"foreign-warn", "desktop-warn", "core-error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = qv::testing::run_self_as_child("ChildProcess.LogOutputBody",
                                            {{kChildVar, "init"}, {"QV_LOG", c.qv_log}, {"NO_COLOR", c.no_color}});
    ASSERT_TRUE(r.exited_ok()) << r.out << r.err;
    EXPECT_EQ(shown_markers(r.out), c.shown) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // never colour
    EXPECT_EQ(r.err.find("[quorvane]"), std::string::npos);  // the fallback stayed out
  }

  // The filter lets debug through here, so the exact layout can be checked for a line with fields
  // and for all four levels used.
  auto r = qv::testing::run_self_as_child("ChildProcess.LogOutputBody", {{kChildVar, "init"}, {"QV_LOG", "qv=debug,warn"}});
  ASSERT_TRUE(r.exited_ok());
  constexpr std::string_view kStamp = "####-##-##T##:##:##.######Z ";
  std::set<std::string> tails;
  for (const auto& line : lines_of(r.out)) {
    // The time differs on every run, so only its shape is compared. The length check also keeps
    // the substr below from starting past the end of a short line.
    if (line.size() >= kStamp.size() && qv::testing::has_shape(std::string_view(line).substr(0, kStamp.size()), kStamp)) {
      tails.insert(line.substr(kStamp.size()));
    }
  }
  // Levels are padded on the left to five characters, hence the blank before INFO and WARN.
  EXPECT_TRUE(tails.contains(" INFO qv::svc::probe: own-info")) << r.out;
  EXPECT_TRUE(tails.contains("DEBUG qv::svc::probe: own-debug n=2")) << r.out;
  EXPECT_TRUE(tails.contains(" WARN quorvane_desktop::app: desktop-warn k=1")) << r.out;
  EXPECT_TRUE(tails.contains("ERROR qv_core::keystore: core-error")) << r.out;
}

// QV_LOG is set but empty, which would silence the pipeline of init_logging(); the fallback writes
// its lines all the same.
TEST(LogOutput, FallbackWritesOwnQvTargetsToStandardError) {
  auto r = qv::testing::run_self_as_child("ChildProcess.LogOutputBody", {{kChildVar, "fallback"}, {"QV_LOG", ""}});
  ASSERT_TRUE(r.exited_ok()) << r.out << r.err;
  std::vector<std::string> ours;
  for (const auto& line : lines_of(r.err)) {
    if (line.starts_with("[quorvane]")) ours.push_back(line);
  }
  // The comparison is exact, so it also proves what is missing: core-error and the desktop lines
  // are own events for the journals, but their targets do not begin with "qv::".
  EXPECT_EQ(ours, (std::vector<std::string>{"[quorvane]  INFO qv::svc::probe own-info",
                                            "[quorvane] DEBUG qv::svc::probe own-debug n=2"}));
  EXPECT_TRUE(shown_markers(r.out).empty());
}

}  // namespace
}  // namespace qv::obs
