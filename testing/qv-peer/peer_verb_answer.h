// Tests only: one run of a qv-peer verb against the account server, its last
// line read as {"ok":…} or {"err":…} and the event lines before it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/source_tree.h"

namespace qv::testing::peer_e2e {

struct VerbAnswer {
  bool ok = false;
  nlohmann::json value;                // "ok" or "err"
  std::vector<nlohmann::json> events;  // the lines before it
};

// qv-peer GROUP DIR VERB... plus `tail` (the --server and --ca options);
// `program` is the qv-peer to run.
inline VerbAnswer run_peer_verb(const std::string& group, const std::string& dir, const std::vector<std::string>& verb,
                                const std::vector<std::string>& tail,
                                const std::string& program = sibling_program("qv-peer")) {
  std::vector<std::string> argv{program, group, dir};
  argv.insert(argv.end(), verb.begin(), verb.end());
  argv.insert(argv.end(), tail.begin(), tail.end());
  auto r = run_command_with_timeout(argv, {}, kStepWaitMs);
  VerbAnswer a;
  std::istringstream lines(r.out);
  std::vector<nlohmann::json> all;
  for (std::string line; std::getline(lines, line);) all.push_back(nlohmann::json::parse(line, nullptr, false));
  EXPECT_FALSE(all.empty()) << verb[0] << ": no output; " << r.err;
  if (all.empty()) return a;
  const auto& last = all.back();
  a.ok = last.contains("ok");
  a.value = a.ok ? last["ok"] : last.value("err", nlohmann::json());
  EXPECT_EQ(r.exited_ok(), a.ok) << verb[0] << ": " << r.out << r.err;
  all.pop_back();
  a.events = std::move(all);
  return a;
}

}  // namespace qv::testing::peer_e2e
