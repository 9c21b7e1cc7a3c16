// The app-update policy of one session: the platform and build this app
// runs as, the verdict the server's client policy gives it, and when the
// policy was last checked. The schedule (at most one check an hour unless
// forced) and the verdict rule live here; the fetch is the caller's.
//
// Thread-safe: the state and the listener each sit behind a lock of their
// own, taken only for a few fields; the snapshot only tries the state's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/domain/named_mutex.h"
#include "core/session/introspect/app_update_section.h"
#include "core/wires/server_api/client_policy/client_policy_body.h"

namespace qv::app_update {

using introspect::BuildPlatform;
using introspect::UpdateVerdict;

struct UpdateNotice {
  std::uint32_t threshold = 0;
  UpdateVerdict verdict = UpdateVerdict::None;
  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

// Hears a changed verdict. Called on a blocking worker, never under a lock.
class UpdateListener {
 public:
  virtual ~UpdateListener() = default;
  virtual void on_app_update(std::uint32_t threshold, UpdateVerdict verdict) = 0;
};

// The verdict for `build` on `platform`: required below "requiredBelow",
// else available below "availableBelow", else none (threshold 0). Desktop
// is always none.
UpdateNotice client_policy_verdict(BuildPlatform platform, std::uint32_t build, const wires::ClientPolicyBody& policy);

class AppUpdateState {
 public:
  explicit AppUpdateState(std::chrono::milliseconds interval = std::chrono::seconds(3600)) : interval_(interval) {}

  void set_build(BuildPlatform platform, std::uint32_t build);
  void set_listener(std::shared_ptr<UpdateListener> listener);
  std::shared_ptr<UpdateListener> listener() const;

  // Whether a check starts at `now_mono_ms`: never while the platform is
  // unset; unless forced, not before a whole interval has passed since the
  // last check. A check that starts is recorded as the last one.
  bool begin_check(std::uint64_t now_mono_ms, bool force);

  // A fetched policy: the new verdict when it differs from the stored one
  // (nothing while the platform is unset). A failed fetch keeps it.
  std::optional<UpdateNotice> apply_policy(const wires::ClientPolicyBody& policy);

  // The snapshot's read: busy while another thread holds the state lock.
  introspect::AppUpdateRead read() const;

 private:
  struct Fields {
    std::optional<BuildPlatform> platform;
    std::uint32_t build = 0;
    UpdateNotice verdict;
    std::optional<std::uint64_t> last_check_ms;
  };
  std::chrono::milliseconds interval_;
  NamedMutex<Fields> fields_{"app update state lock"};
  NamedMutex<std::shared_ptr<UpdateListener>> listener_{"update listener lock"};
};

}  // namespace qv::app_update
