// Checks of a control stream a TCP relay captured: the "type" of every line,
// and the shape of a session whose key exchange went in the clear and
// everything after it sealed.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::testing {

// The "type" of every line of a captured stream, in order ("?" for a line
// that is not a JSON object with a type).
inline std::vector<std::string> control_line_types(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = stream.find('\n', start)) != std::string::npos; start = end + 1) {
    auto j = nlohmann::json::parse(stream.substr(start, end - start), nullptr, false);
    out.push_back(j.is_object() && j.contains("type") ? j["type"].get<std::string>() : std::string("?"));
  }
  return out;
}

// The dialler sent the seal salt and the key-exchange hello in the clear,
// then sealed lines only; the answerer the session-ack, then sealed lines only.
inline void expect_kex_then_sealed(const std::string& from_client, const std::string& from_server) {
  const auto out = control_line_types(from_client);
  const auto back = control_line_types(from_server);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "seal-salt");
  EXPECT_EQ(out[1], "session-hello");
  for (std::size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i], "sealed") << i;
  ASSERT_GE(back.size(), 2u);
  EXPECT_EQ(back[0], "session-ack");
  for (std::size_t i = 1; i < back.size(); ++i) EXPECT_EQ(back[i], "sealed") << i;
}

}  // namespace qv::testing
