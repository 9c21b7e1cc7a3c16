// Receiving one control line before a deadline of a WaitClock.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/guidance/guidance_registry.h"

namespace qv::sessions::guidance {

// The next line of `control`, or none once `clock` reaches `deadline_ms` first
// (the pending receive is then cancelled). The receive's own error is passed on.
boost::asio::awaitable<std::optional<Result<wires::ControlMessage>>> recv_before(ports::ControlTransport& control,
                                                                                 const WaitClock& clock,
                                                                                 std::uint64_t deadline_ms);

// Waits until `waiter` is woken (true) or `clock` reaches `deadline_ms`
// (false). `waiter` is the caller's named local and must outlive the wait.
boost::asio::awaitable<bool> woken_before(NegotiationWake::Waiter& waiter, const WaitClock& clock,
                                          std::uint64_t deadline_ms);

// `ms` in its short form: "15s" for whole seconds, else "1500ms".
std::string short_duration_text(std::uint64_t ms);

}  // namespace qv::sessions::guidance
