// One qv-invoke process with a data home of its own, called one line at a
// time, for the tests that drive several of them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {

struct InvokeDevice {
  TempDir home;
  std::string name;
  std::optional<InvokeProcess> p;
  int next_id = 1;

  // The whole answer line of the call: {"id","ok"} or {"id","err"}.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = next_id++;
    for (const auto& line : p->call(id, cmd, args.dump())) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("id", -1) == id) return j;
    }
    return nlohmann::json{{"err", "no answer"}};
  }
  nlohmann::json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const nlohmann::json a = call(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << name << " " << cmd << ": " << a.dump();
    return a.value("ok", nlohmann::json());
  }
  std::string text(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const nlohmann::json v = ok(cmd, args);
    return v.is_string() ? v.get<std::string>() : std::string();
  }
};

}  // namespace qv::testing::peer_e2e
