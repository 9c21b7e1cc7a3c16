// The clipboard's part of the core session: one service object, made with
// the session and shared with the clipboard's own threads. Kept apart from
// what the service holds so the session's header does not change with it.
#pragma once

#include <memory>

#include "core/services/clipboard/clipboard_prefs.h"

namespace qv::clipboard {

class ClipboardService;

class ClipboardStores {
 public:
  ClipboardStores();
  ~ClipboardStores();
  ClipboardStores(const ClipboardStores&) = delete;
  ClipboardStores& operator=(const ClipboardStores&) = delete;

  ClipboardService& service() const { return *service_; }
  const std::shared_ptr<ClipboardService>& shared_service() const { return service_; }

 private:
  std::shared_ptr<ClipboardService> service_;
};

// Applies the preferences the core open read to the clipboard state.
void load_clip_state(ClipboardStores& stores, const ClipboardPrefs& prefs);

}  // namespace qv::clipboard
