/*
 * Fetches the server's client policy in the background and tells the update listener when applying
 * it yields a notice. refresh_client_policy makes the quick checks on the caller's thread and
 * spawns poll_client_policy, which does the request, updates the shared state and delivers the
 * notice. The task holds the state and the runtime weakly, so a slow request does not keep either
 * alive.
 */
#include "core/session/app_update/refresh_client_policy.h"

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/app_update/app_update_state.h"
#include "core/session/core_session.h"
#include "core/session/server_api_access.h"
#include "core/wires/server_api/api_base_url.h"

namespace qv::session {
namespace detail_refresh_client_policy {

constexpr std::string_view kAppUpdateLogTarget = "qv::svc::app_update";

boost::asio::awaitable<void> poll_client_policy(std::weak_ptr<app_update::AppUpdateState> weak,
                                                std::shared_ptr<ServerApi> api, std::weak_ptr<SafeRuntime> runtime) {
  auto fetched = run_blocking([&] { return api->fetch_client_policy(); });
  if (!fetched) {
    log::debug(kAppUpdateLogTarget, fmt::format("client policy fetch failed: {}; keeping the last answer",
                                                wires::server_api_error_text(fetched.error())));
    co_return;
  }
  auto state = weak.lock();
  if (!state) co_return;
  // The policy is applied before the listener is looked up, so the state is current even when
  // nobody listens.
  const auto notice = state->apply_policy(*fetched);
  if (!notice) co_return;
  auto listener = state->listener();
  auto rt = runtime.lock();
  if (!listener || !rt) co_return;
  // The closure owns the listener and a copy of the notice, so it depends on nothing in this frame
  // when it runs.
  std::move_only_function<void()> call = [listener, n = *notice] { listener->on_app_update(n.threshold, n.verdict); };
  auto delivered = rt->run_client_callback(std::move(call));
  co_await std::move(delivered);
}

}  // namespace detail_refresh_client_policy

void refresh_client_policy(CoreSession& core, bool force) {
  using namespace detail_refresh_client_policy;
  const auto url = core.signal_url_slot().with([](const std::optional<std::string>& u) { return u; });
  // Tested before begin_check, so a call without a usable server address does not use up the
  // hourly check.
  if (!url || !wires::signal_url_to_api_base(*url)) return;
  const auto& state = core.app_update();
  if (!state || !state->begin_check(core.clock().mono_ms(), force)) return;
  auto api = build_api_http_client(core);
  if (!api) {
    log::debug(kAppUpdateLogTarget, fmt::format("no server adapter: {}", format_qv_error(api.error())));
    return;
  }
  // The runtime is passed weakly because the task runs on it; a strong handle would let the
  // runtime be kept alive by its own task.
  core.runtime()->spawn_tracked(core.tasks(),
                                poll_client_policy(state, std::move(*api), std::weak_ptr<SafeRuntime>(core.runtime())));
}

}  // namespace qv::session
