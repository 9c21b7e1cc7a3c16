// Private to the clipboard tests: a listener that keeps every clipboard
// event, for a test to read from any thread.
#pragma once

#include <mutex>
#include <variant>
#include <vector>

#include "core/ports/clipboard_listener.h"

namespace qv::clipboard::clip_test {

class RecordingClipListener final : public ClipboardListener {
 public:
  void on_clipboard_event(const ClipboardEvent& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<ClipboardEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events of one kind, in order.
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events()) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ClipboardEvent> events_;
};

}  // namespace qv::clipboard::clip_test
