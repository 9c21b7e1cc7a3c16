/*
 * Checks the share link scan on its own, then the handling of a forwarded launch through a host
 * that records each call. The pending code lives in one process-wide slot, so each handler test
 * first takes whatever an earlier one left there; without that, the recorded pending state would
 * depend on test order.
 */
#include "desktop/state/deep_link.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::desktop {
namespace {

TEST(ShareLinkScan, TableOfArguments) {
  // One code at the limit of 32 characters and one just past it.
  const std::string a32(32, 'a'), a33(33, 'b');
  struct Case {
    std::string arg;
    std::optional<std::string> code;
  };
  // Each row is one argument and the code expected from it. The prefix must match exactly,
  // including case and position, and a single character outside ASCII letters and digits rejects
  // the whole argument rather than shortening the code.
  const std::vector<Case> cases = {
      {"quorvane://s/AbC123", "AbC123"},
      {"quorvane://s/AbC123/", "AbC123"},
      {"quorvane://s/AbC123//?x=1", "AbC123"},
      {"quorvane://s/abc#frag", "abc"},
      {"quorvane://s/abc?x#y", "abc"},
      {"quorvane://s/", std::nullopt},
      {"quorvane://s/?x", std::nullopt},
      {"quorvane://s///", std::nullopt},
      {"quorvane://s/" + a32, a32},
      {"quorvane://s/" + a33, std::nullopt},
      {"quorvane://s/ab-cd", std::nullopt},
      {"quorvane://s/ab_cd", std::nullopt},
      {"quorvane://s/caf\xc3\xa9", std::nullopt},
      {"quorvane://s/a/b", std::nullopt},
      {"QUORVANE://s/abc", std::nullopt},
      {"xquorvane://s/abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // The link sits second, behind a program path that is not a link, so the scan has to move past
    // a non-matching argument.
    const std::vector<std::string> args = {"/usr/bin/quorvane-desktop", c.arg};
    EXPECT_EQ(find_share_code(args), c.code);
  }
}

TEST(ShareLinkScan, FirstValidArgumentWinsAndTheProgramPathCounts) {
  const std::vector<std::string> args = {"quorvane://s/fromPath", "quorvane://s/second"};
  EXPECT_EQ(find_share_code(args), "fromPath");
  // The 33-character code is skipped, not treated as the end of the scan, so ok1 is found and ok2
  // is never reached.
  const std::vector<std::string> skip = {"prog", "quorvane://s/" + std::string(33, 'x'), "quorvane://s/ok1", "quorvane://s/ok2"};
  EXPECT_EQ(find_share_code(skip), "ok1");
  EXPECT_EQ(find_share_code(std::vector<std::string>{"prog"}), std::nullopt);
}

// Logs calls in order and can be told to fail the emit or one named window request.
class RecordingDeepLinkHost : public DeepLinkHost {
 public:
  std::vector<std::string> log;
  bool main = true;
  bool fail_emit = false;
  std::string fail_request;
  std::optional<std::string> emit_event(std::string_view name, std::string_view payload) override {
    log.push_back("emit " + std::string(name) + " " + std::string(payload) + " pending=" + (pending_seen() ? "y" : "n"));
    if (fail_emit) return std::string("no listeners");
    return std::nullopt;
  }
  bool has_main_window() override { return main; }
  std::optional<std::string> main_window_request(std::string_view r) override {
    log.push_back(std::string(r));
    if (r == fail_request) return std::string("denied");
    return std::nullopt;
  }
  // The pending code, put back, so the order of emit and store shows.
  bool pending_seen() {
    // Taking empties the slot, so the code has to be set again or the handler test would find its
    // own probe had removed it.
    auto c = take_deep_link();
    if (c) set_pending_deep_link(*c);
    return c.has_value();
  }
};

TEST(HandleDeepLinks, EmitsThenStoresThenRaisesMain) {
  (void)take_deep_link();
  RecordingDeepLinkHost host;
  const std::vector<std::string> args = {"quorvane-desktop", "quorvane://s/AbC123"};
  handle_deep_links(host, args, "/");
  // pending=n shows that the event goes out before the code is stored.
  EXPECT_EQ(host.log, (std::vector<std::string>{"emit onShareLink {\"share_id\":\"AbC123\"} pending=n", "show",
                                                "unminimize", "set_focus"}));
  EXPECT_EQ(take_deep_link(), "AbC123");
  // The first take emptied the slot.
  EXPECT_EQ(take_deep_link(), std::nullopt);
}

TEST(HandleDeepLinks, FailuresDoNotStopTheRest) {
  (void)take_deep_link();
  RecordingDeepLinkHost host;
  host.fail_emit = true;
  // The middle request fails, so set_focus appearing last in the log proves the loop went on after
  // an error.
  host.fail_request = "unminimize";
  ::testing::internal::CaptureStderr();
  handle_deep_links(host, std::vector<std::string>{"p", "quorvane://s/one"}, "/");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[quorvane] failed to emit event 'onShareLink': no listeners\n")) << err;
  EXPECT_NE(err.find("single-instance raise: unminimize failed: denied"), std::string::npos) << err;
  // The code is stored even though the emit failed, so it can still be taken later.
  EXPECT_EQ(take_deep_link(), "one");
  EXPECT_EQ(host.log.back(), "set_focus");
}

TEST(HandleDeepLinks, LaterLinkReplacesAnUntakenOneAndNoLinkStillRaises) {
  (void)take_deep_link();
  RecordingDeepLinkHost host;
  handle_deep_links(host, std::vector<std::string>{"p", "quorvane://s/first"}, "/");
  // Nothing takes the first code in between, so the single slot is overwritten and only the later
  // one remains.
  handle_deep_links(host, std::vector<std::string>{"p", "quorvane://s/later"}, "/");
  EXPECT_EQ(take_deep_link(), "later");
  EXPECT_EQ(take_deep_link(), std::nullopt);
  host.log.clear();
  handle_deep_links(host, std::vector<std::string>{"p"}, "/");
  EXPECT_EQ(host.log, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(take_deep_link(), std::nullopt);
  host.log.clear();
  host.main = false;
  handle_deep_links(host, std::vector<std::string>{"p", "quorvane://s/x"}, "/");
  // The one entry is the emit; without a main window no raise request is made.
  EXPECT_EQ(host.log.size(), 1u);
}

}  // namespace
}  // namespace qv::desktop
