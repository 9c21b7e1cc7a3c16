/*
 * Keeps one nearby host per core in a slot of the core's session services, and builds the handler
 * that passes an incoming hello and its control lane to the same-account accept. The handler keeps
 * the host it was built with, so a later install does not change where its hellos go.
 */
#include "core/session/nearby_host/same_account_route.h"

#include "core/services/nearby/receive/same_account_accept.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/core_session.h"
#include "core/session/quick_share/session_quick_share_records.h"

namespace qv::nearby {

std::shared_ptr<NearbyHost> core_nearby_host(const std::shared_ptr<session::CoreSession>& core) {
  auto services = sessions::session_services(*core);
  return services->nearby_host().with([&](std::shared_ptr<NearbyHost>& slot) {
    if (!slot) {
      // The host's waits (a receive's rung budget, a dial's bound) run on
      // the core's clock, as every other wait of the core does.
      CoreNearbyHostOptions options;
      if (const auto* wait_clock = dynamic_cast<const WaitClock*>(&core->clock())) options.clock = wait_clock;
      auto host = std::make_shared<CoreNearbyHost>(core, std::move(options));
      // Attached before the slot is filled, so no caller gets this host from the slot without its
      // records.
      host->set_quick_share_records(std::make_shared<quick_share::SessionQuickShareRecords>(core));
      slot = std::move(host);
    }
    return slot;
  });
}

void install_core_nearby_host(session::CoreSession& core, std::shared_ptr<NearbyHost> host) {
  // A null host empties the slot, and the next core_nearby_host call then makes a default one.
  sessions::session_services(core)->nearby_host().with([&](std::shared_ptr<NearbyHost>& slot) { slot = std::move(host); });
}

namespace detail_same_account_route {

boost::asio::awaitable<Status> route(wires::SessionHello hello, std::shared_ptr<ports::ControlTransport> lane,
                                     std::shared_ptr<NearbyHost> host, std::weak_ptr<sessions::AdmissionContext> admission,
                                     SameAccountRecvBounds bounds) {
  // The admission is locked when a hello is handled, not when the route is built.
  SameAccountAcceptContext ctx{std::move(host), admission.lock(), bounds};
  co_return co_await accept_same_account_session(std::move(hello), std::move(ctx), std::move(lane), {}, AnchorRung::Lan);
}

}  // namespace detail_same_account_route

std::function<boost::asio::awaitable<Status>(wires::SessionHello, std::shared_ptr<ports::ControlTransport>)>
same_account_kex_route(std::shared_ptr<NearbyHost> host, std::weak_ptr<sessions::AdmissionContext> admission,
                       SameAccountRecvBounds bounds) {
  return [host = std::move(host), admission = std::move(admission), bounds](
             wires::SessionHello hello, std::shared_ptr<ports::ControlTransport> lane) {
    // Host and admission are copied, not moved, because the handler may run again. The coroutine
    // owns its parameters, so it does not depend on the lambda's captures once started.
    return detail_same_account_route::route(std::move(hello), std::move(lane), host, admission, bounds);
  };
}

}  // namespace qv::nearby
