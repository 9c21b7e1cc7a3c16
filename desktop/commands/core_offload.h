// The offload work of a command that needs nothing but the core: takes the
// core now (failing as current_core does) and runs `work(core)` later on the
// offload thread.
#pragma once

#include <memory>
#include <utility>

#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"

namespace qv::desktop {

template <class F>
std::expected<OffloadWork, Rejection> offload_on_core(CommandContext& c, F work) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), work = std::move(work)]() mutable -> Answer { return work(*core); });
}

}  // namespace qv::desktop
