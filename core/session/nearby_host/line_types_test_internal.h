// Private to the nearby host's loopback tests: the "type" of every line of a
// captured control stream, in order ("?" for a line that is not an object
// with a type).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::nearby::test_support {

inline std::vector<std::string> line_types(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < stream.size()) {
    std::size_t end = stream.find('\n', start);
    if (end == std::string::npos) break;
    auto j = nlohmann::json::parse(stream.substr(start, end - start), nullptr, false);
    out.push_back(j.is_object() && j.contains("type") ? j["type"].get<std::string>() : std::string("?"));
    start = end + 1;
  }
  return out;
}

}  // namespace qv::nearby::test_support
