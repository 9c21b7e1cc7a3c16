// A save of the group sends tells the shell which group changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/ports/offer_listener.h"
#include "core/services/groups/group_sends.h"
#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"
#include "testing/eventually.h"

namespace qv::groups {
namespace detail_group_sends_listener_test {

class GroupsSeen final : public OfferListener {
 public:
  void on_group_sends_changed(std::string_view group_id) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(group_id);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(GroupSendsListener, EverySaveNamesItsGroupToTheShell) {
  session::SessionEnv env;
  auto core = env.open();
  auto seen = std::make_shared<GroupsSeen>();
  save_group_sends(*core, "g0");  // no listener: nothing to tell
  core->set_offer_listener(seen);
  save_group_sends(*core, "g1");
  save_group_sends(*core, "g2");
  EXPECT_TRUE(qv::testing::eventually([&] { return seen->seen().size() == 2; }));
  // Each is told on a worker of its own: in either order.
  auto got = seen->seen();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"g1", "g2"}));
}

}  // namespace detail_group_sends_listener_test
}  // namespace qv::groups
