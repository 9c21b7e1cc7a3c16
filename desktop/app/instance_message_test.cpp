#include "desktop/app/instance_message.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(ForwardedLaunchMessage, RoundTripsAndRefusesMalformed) {
  ForwardedLaunch in{{"quorvane-desktop", "quorvane://s/AbC123", "bad\xff"}, "/home/u"};
  auto out = decode_forwarded_launch(encode_forwarded_launch(in));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->args[1], "quorvane://s/AbC123");
  EXPECT_EQ(out->args[2], "bad\xef\xbf\xbd");
  EXPECT_EQ(out->cwd, "/home/u");
  auto no_cwd = decode_forwarded_launch(R"({"args":[]})");
  ASSERT_TRUE(no_cwd);
  EXPECT_EQ(no_cwd->cwd, "");
  const std::string huge = R"({"args":[")" + std::string(kMaxInstanceMessage, 'a') + R"("]})";
  for (std::string_view bad : {std::string_view(""), std::string_view("[]"), std::string_view(R"({"args":"x"})"),
                               std::string_view(R"({"args":[1]})"), std::string_view(R"({"args":[],"cwd":5})"),
                               std::string_view(R"({"cwd":"/"})"), std::string_view(huge)}) {
    SCOPED_TRACE(bad.substr(0, 40));
    auto r = decode_forwarded_launch(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
  }
}

}  // namespace
}  // namespace qv::desktop
