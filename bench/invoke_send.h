// A send opened and started by the transfer commands of a qv-invoke host, as
// the netns benches drive it: describe the file, open the send to a device,
// name the file's path, start it without waiting for its answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/qv-invoke/invoke_process.h"

namespace qv::bench {

// The `ok` of a call's answer (its last line), or none.
inline std::optional<nlohmann::json> invoke_ok(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  auto j = nlohmann::json::parse(lines.back(), nullptr, false);
  if (!j.is_object() || !j.contains("ok")) return std::nullopt;
  return j["ok"];
}

// The session id and the start's call id (its answer comes with later reads),
// or none when the send could not be opened. `started_at` is when the start
// went out; `id` numbers the calls.
inline std::optional<std::pair<std::string, int>> start_invoke_send(testing::InvokeProcess& host, int& id,
                                                                    const std::string& receiver_id,
                                                                    const std::filesystem::path& file,
                                                                    std::uint32_t block_size,
                                                                    std::chrono::steady_clock::time_point& started_at) {
  using Json = nlohmann::json;
  auto meta = invoke_ok(host.call(id++, "read_file_meta", Json{{"localPath", file.string()}, {"blockSize", block_size}}.dump()));
  auto sid = meta ? invoke_ok(host.call(id++, "create_send_session",
                                        Json{{"receiverDeviceId", receiver_id}, {"files", {*meta}}}.dump()))
                  : std::nullopt;
  if (!sid || !sid->is_string()) return std::nullopt;
  const std::string file_id = (*meta)["fileId"];
  (void)host.call(id++, "set_send_file_paths",
                  Json{{"sessionId", *sid}, {"paths", {{{"fileId", file_id}, {"path", file.string()}}}}}.dump());
  const int start_id = id++;
  started_at = std::chrono::steady_clock::now();
  host.send(start_id, "start_transfer", Json{{"sessionId", *sid}}.dump());
  return std::pair{sid->get<std::string>(), start_id};
}

}  // namespace qv::bench
