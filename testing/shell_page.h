// Helpers of the window tests (the real shell under Xvfb): the program built
// beside the test, a wait that serves GLib's main loop, a script run in a
// window's page, and a screenshot of the whole display.
#pragma once

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/shell.h"
#include "testing/source_tree.h"

namespace qv::testing {

// The program under test, built beside this test program.
inline std::string desktop_bin() { return sibling_program("quorvane-desktop"); }

// Serves the default main context until `done` holds; false when `timeout_ms`
// passed first.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `expr` (a promise or a value) in the window's page; its JSON value.
inline std::string page_eval(desktop::Shell& shell, std::string_view label, const std::string& expr) {
  const std::string start = "window.__t = undefined; Promise.resolve().then(() => (" + expr +
                            ")).then((v) => { window.__t = JSON.stringify({ ok: v === undefined ? null : v }); }, "
                            "(e) => { window.__t = JSON.stringify({ err: e }); }); 0";
  bool started = false;
  shell.evaluate(label, start, [&](bool, std::string) { started = true; });
  EXPECT_TRUE(spin_until([&] { return started; }));
  std::string out;
  EXPECT_TRUE(spin_until([&] {
    bool done = false;
    shell.evaluate(label, "window.__t === undefined ? null : window.__t", [&](bool ok, std::string v) {
      if (ok && v != "null") out = nlohmann::json::parse(v).get<std::string>();
      done = true;
    });
    spin_until([&] { return done; });
    return !out.empty();
  })) << expr;
  return out;
}

// The whole screen into `shot`, the main loop served meanwhile so the windows
// keep painting; whether it was written.
inline bool screenshot_to(const std::string& shot) {
  const std::string cmd = "import -window root " + shot + " 2>/dev/null";
  std::atomic<bool> finished = false;
  bool taken = false;
  std::thread t([&] {
    taken = std::system(cmd.c_str()) == 0;
    finished = true;
  });
  spin_until([&] { return finished.load(); }, 10000);
  t.join();
  return taken;
}

}  // namespace qv::testing
