// A core session with an account of its own, registered on a test account
// server: what a test of one person's server calls starts from.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/platform/clocks.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "testing/account_server.h"

namespace qv::testing {

// Opens `dir` on `clock`, creates an account named `name` and registers it
// on `server`; nullptr (with the test failed) when a step fails.
inline std::shared_ptr<session::CoreSession> open_registered_session(const std::filesystem::path& dir,
                                                                      const std::filesystem::path& scratch,
                                                                      const Clock& clock,
                                                                      const TestAccountServer& server,
                                                                      std::string_view name) {
  session::CoreSessionOptions o;
  o.clock = &clock;
  o.scratch_parent = scratch;
  auto opened = session::open_core_session(dir, o);
  EXPECT_TRUE(opened.has_value()) << opened.error().text;
  if (!opened) return nullptr;
  auto core = std::move(*opened);
  auto created = accounts::create_account(*core, name);
  EXPECT_TRUE(created.has_value()) << created.error().text;
  core->signal_url_slot().with([&](std::optional<std::string>& u) { u = server.signal_url(); });
  auto registered = accounts::register_device_on_server(*core);
  EXPECT_TRUE(registered.has_value()) << registered.error().text;
  if (!created || !registered) return nullptr;
  return core;
}

}  // namespace qv::testing
