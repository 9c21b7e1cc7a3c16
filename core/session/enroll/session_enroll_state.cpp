#include "core/session/enroll/session_enroll_state.h"

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"

namespace qv::session {

void EnrollTask::stop() const {
  if (!guard_) return;
  guard_->stop_flag()->store(true);
  guard_->handle().abort();
}

void EnrollTask::stop_and_wait(std::chrono::milliseconds bound) const {
  stop();
  if (!ended_.valid()) return;
  if (ended_.wait_for(bound) != std::future_status::ready)
    log::warn(kEnrollLogTarget, "an enrollment task did not end after its stop", {{"waited_ms", bound.count()}});
}

std::string LiveEnrollOffer::enroll_id_hex() const { return crypto::hex_lower(enroll_id); }

void LiveEnrollOffer::stop_task() const {
  stop->store(true);
  approval->wake();
  if (auto t = task.with([](const auto& held) { return held; })) t->stop();
}

LiveEnrollOffer::~LiveEnrollOffer() { stop_task(); }

}  // namespace qv::session
