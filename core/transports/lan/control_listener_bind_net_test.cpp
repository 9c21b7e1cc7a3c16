// The control listener's bind on loopback: a port the system chooses, and an
// address another listener already holds.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/transports/lan/control_net.h"

namespace qv::lan {
namespace detail_control_listener_bind_net_test {

TEST(ControlListenerBind, PortZeroAndAnAddressInUse) {
  boost::asio::io_context io;
  auto first = bind_control_listener(io.get_executor(), SocketEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(first) << first.error().text;
  auto bound = (*first)->local_addr();
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_NE(bound->port(), 0);
  EXPECT_EQ(bound->address(), boost::asio::ip::address_v4::loopback());

  const SocketEndpoint taken(boost::asio::ip::address_v4::loopback(), bound->port());
  auto second = bind_control_listener(io.get_executor(), taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), QvError(ErrorKind::Transport, "bind control 127.0.0.1:" + std::to_string(bound->port()) +
                                                              ": Address already in use"));
}

}  // namespace detail_control_listener_bind_net_test
}  // namespace qv::lan
