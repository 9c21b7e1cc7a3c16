// A clipboard in memory for tests: another program's copy is `copy` (a new
// owner offering targets and their data); this program's writes raise the
// count and make it the owner, as the GTK backend does. Work for the main
// thread runs at once, or is refused while `main_reachable` is false. A hook
// may change the clipboard in the middle of a read, as a fast second copy.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/clipboard/pasteboard.h"
#include "desktop/clipboard/pasteboard_targets.h"

namespace qv::desktop::clipboard {

class SimulatedPasteboard final : public Pasteboard {
 public:
  using Contents = PasteboardOffer;

  void copy(Contents contents) {
    std::lock_guard l(mu_);
    contents_ = std::move(contents);
    on_file_request_ = {};
    ++count_;
    owned_ = false;
  }

  std::int64_t change_count() override {
    std::lock_guard l(mu_);
    return count_;
  }
  std::optional<std::vector<std::string>> targets() override {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [t, d] : contents_) out.push_back(t);
    return out;
  }
  std::optional<std::string> read(std::string_view target) override {
    std::function<void()> hook;
    std::optional<std::string> out;
    {
      std::lock_guard l(mu_);
      ++reads_;
      hook = std::exchange(on_read_, {});
      for (const auto& [t, d] : contents_) {
        if (t == target) out = d;
      }
    }
    if (hook) hook();
    return out;
  }

  bool write_text(std::string_view text) override {
    Contents c;
    for (const auto t : kTextTargets) c.emplace_back(std::string(t), std::string(text));
    return own(std::move(c));
  }
  bool write_files(const std::vector<std::filesystem::path>& paths) override {
    return own(files_offer(paths));
  }
  bool write_lazy_offer(const std::vector<std::filesystem::path>& mount_paths,
                        std::function<void()> on_file_request) override {
    const bool ok = own(lazy_offer(mount_paths));
    std::lock_guard l(mu_);
    on_file_request_ = std::move(on_file_request);
    return ok;
  }
  void clear() override {
    std::lock_guard l(mu_);
    contents_.clear();
    on_file_request_ = {};
    ++count_;
    owned_ = false;
  }
  bool owned() override {
    std::lock_guard l(mu_);
    return owned_;
  }
  Status run_on_main(std::function<void()> work) override {
    if (!main_reachable) return fail(ErrorKind::Internal, "the main loop is gone");
    work();
    return {};
  }

  // Another program asks the owner for `target`, as a file manager's paste does.
  std::optional<std::string> request(std::string_view target) {
    std::function<void()> hook;
    std::optional<std::string> out;
    {
      std::lock_guard l(mu_);
      for (const auto& [t, d] : contents_) {
        if (t == target) out = d;
      }
      if (out && is_file_target(target)) hook = on_file_request_;
    }
    if (hook) hook();
    return out;
  }

  // Runs once, during the next read.
  void on_next_read(std::function<void()> hook) {
    std::lock_guard l(mu_);
    on_read_ = std::move(hook);
  }
  Contents contents() {
    std::lock_guard l(mu_);
    return contents_;
  }
  int reads() {
    std::lock_guard l(mu_);
    return reads_;
  }

  bool main_reachable = true;
  bool refuse_writes = false;

 private:
  bool own(Contents c) {
    std::lock_guard l(mu_);
    contents_ = refuse_writes ? Contents{} : std::move(c);
    on_file_request_ = {};
    ++count_;
    owned_ = !refuse_writes;
    return !refuse_writes;
  }

  std::mutex mu_;
  Contents contents_;
  std::int64_t count_ = 1;
  bool owned_ = false;
  int reads_ = 0;
  std::function<void()> on_read_;
  std::function<void()> on_file_request_;
};

}  // namespace qv::desktop::clipboard
