// Tests with several devices of one account, each a core session on a data
// folder of its own beside `env`'s, sharing its fake OS key store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"

namespace qv::session::testing {

inline std::shared_ptr<CoreSession> open_device(SessionEnv& env, const std::string& name) {
  CoreSessionOptions o;
  o.scratch_parent = env.scratch();
  auto core = open_core_session(env.data_dir().parent_path() / name, o);
  EXPECT_TRUE(core) << (core ? "" : core.error().text);
  return core ? *core : nullptr;
}

// Puts `whom`'s certificate into `to`'s roster.
inline void introduce(CoreSession& to, CoreSession& whom) {
  auto cert = whom.identity().current_self_cert();
  ASSERT_TRUE(cert && to.roster());
  ASSERT_TRUE(to.roster()->add_cert(*cert, 1, 1'700'000'000'000));
}

inline std::string id_of(CoreSession& core) { return core.identity().current_device_id()->text(); }

}  // namespace qv::session::testing
