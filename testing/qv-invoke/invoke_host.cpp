/*
 * Turns JSON request lines into shell commands and writes answers and events back, one line each.
 * handle_line checks a request, records it in open_ and dispatches it with a resolver; the
 * resolver's callback writes the answer and then drops the record, which is what wait_open waits
 * for. Events come in through the handle shared with the shell and leave by the same write, where
 * out_mutex_ keeps lines from different threads from mixing.
 */
#include "testing/qv-invoke/invoke_host.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "ble/sim/hub/hub_radio.h"
#include "testing/peer_wifi_sim/sim_from_env.h"

namespace qv::invoke {

// Every event goes out as one line; the host has no window.
class InvokeHost::Events final : public desktop::AppHandle {
 public:
  explicit Events(InvokeHost* host) : host_(host) {}
  bool has_window(std::string_view) override { return false; }
  void request_window(std::string_view, desktop::WindowRequest) override {}
  Status deliver_to_views(std::string_view name, std::string_view payload) override {
    std::string line;
    JsonObjectWriter w(line);
    (void)w.string_member("event", name);
    (void)w.raw_member("payload", payload);
    (void)w.close_object();
    // Held across the write, so detach cannot return while a delivery is still using the host.
    std::lock_guard lock(mutex_);
    if (host_ != nullptr) host_->write(line);
    return {};
  }
  Status deliver_in_process(std::string_view, std::string_view) override { return {}; }
  // Events from threads that outlive the host go nowhere.
  void detach() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
  }

 private:
  std::mutex mutex_;
  InvokeHost* host_;
};

InvokeHost::InvokeHost(LineSink out, desktop::ShellOptions options)
    : out_(std::move(out)), events_(std::make_shared<Events>(this)) {
  // As the program's start-up registers the platform's adapter, before any core.
  testing::register_simulated_peer_wifi_from_env();
  // The host has no platform radio: the simulated medium's, when a hub is named.
  if (!options.ble_radio) options.ble_radio = ble::hub::hub_radio_maker();
  shell_ = std::make_unique<desktop::DesktopShell>(events_, std::move(options));
}

// The shell goes first, so events raised while it is torn down are still written; only then is the
// handle cut off.
InvokeHost::~InvokeHost() {
  shut_down();
  events_->detach();
}

// May be called again, as the destructor does: resetting an empty pointer does nothing. No command
// may be dispatched afterwards, since handle_line dereferences shell_.
void InvokeHost::shut_down() { shell_.reset(); }

void InvokeHost::write(std::string_view line) {
  std::lock_guard lock(out_mutex_);
  out_(line);
}

// Both id_json and json go in raw, so each must already be valid JSON text; plain text is quoted
// first, as bad does.
void InvokeHost::answered(const std::string& id_json, bool ok, std::string json) {
  std::string line;
  JsonObjectWriter w(line);
  (void)w.raw_member("id", id_json);
  (void)w.raw_member(ok ? "ok" : "err", json);
  (void)w.close_object();
  write(line);
}

void InvokeHost::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines are skipped
  auto bad = [&](std::string id_json, std::string_view why) {
    std::string text;
    append_json_string(text, fmt::format("qv-invoke: bad request: {}", why));
    answered(id_json, false, std::move(text));
  };
  const nlohmann::json req = nlohmann::json::parse(line, nullptr, false);
  if (req.is_discarded()) return bad("null", "not a JSON value");
  if (!req.is_object()) return bad("null", "not a JSON object");
  // An id of the wrong type is still echoed: {"id":"x"} is refused with "id":"x", a missing one
  // with null.
  std::string id_json = "null";
  if (auto it = req.find("id"); it != req.end()) id_json = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto id = req.find("id");
  if (id == req.end() || !id->is_number_integer()) return bad(id_json, "\"id\" must be an integer");
  auto cmd = req.find("cmd");
  if (cmd == req.end() || !cmd->is_string()) return bad(id_json, "\"cmd\" must be a string");
  std::string args_json;
  if (auto args = req.find("args"); args != req.end()) {
    if (!args->is_object() && !args->is_null()) return bad(id_json, "\"args\" must be an object");
    args_json = args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  std::uint64_t call;
  {
    // Recorded before dispatch, because a synchronous command answers before dispatch_command
    // returns. The key is a number of our own, so two requests with the same id stay separate.
    std::lock_guard lock(open_mutex_);
    call = next_call_++;
    open_.emplace(call, id_json);
  }
  const std::string name = cmd->get<std::string>();
  auto resolver = std::make_shared<desktop::Resolver>(name, [this, call, id_json](bool ok, std::string json) {
    answered(id_json, ok, std::move(json));
    // Erased only after the answer is written, so an empty open_ means those lines are already
    // out.
    std::lock_guard lock(open_mutex_);
    open_.erase(call);
    open_cv_.notify_all();
  });
  if (!desktop::dispatch_command(*shell_, desktop::InvokeMessage{name, std::move(args_json), resolver})) {
    // Rejecting through the resolver also clears the open_ entry.
    resolver->reject_text(desktop::unknown_command_text(name));
  }
}

std::vector<std::string> InvokeHost::wait_open(std::chrono::milliseconds limit) {
  std::unique_lock lock(open_mutex_);
  open_cv_.wait_for(lock, limit, [this] { return open_.empty(); });
  std::vector<std::string> ids;
  for (const auto& [call, id] : open_) ids.push_back(id);
  return ids;
}

}  // namespace qv::invoke
