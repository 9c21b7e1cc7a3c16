/*
 * Sets up a ClipboardDesk around a given clipboard, or around one that holds nothing, so the
 * default desk also has a board and a state to call. Only the constructor that is handed a
 * clipboard sets system_clipboard.
 */
#include "desktop/clipboard/clipboard_desk.h"

#include <utility>

namespace qv::desktop::clipboard {
namespace {

// A host without a clipboard: nothing to read, every write a no-op, work for
// the main thread run at once.
class AbsentPasteboard final : public Pasteboard {
 public:
  std::int64_t change_count() override { return 0; }
  // An empty list and not nullopt: the answer is "no targets", not a missing answer.
  std::optional<std::vector<std::string>> targets() override { return std::vector<std::string>{}; }
  std::optional<std::string> read(std::string_view) override { return std::nullopt; }
  bool write_text(std::string_view) override { return true; }
  bool write_files(const std::vector<std::filesystem::path>&) override { return true; }
  bool write_lazy_offer(const std::vector<std::filesystem::path>&, std::function<void()>) override { return true; }
  void clear() override {}
  bool owned() override { return false; }
  Status run_on_main(std::function<void()> work) override {
    // Runs on the calling thread, so the work is finished when this returns.
    work();
    return {};
  }
};

}  // namespace

ClipboardDesk::ClipboardDesk()
    : board(std::make_shared<AbsentPasteboard>()),
      state(std::make_shared<PasteboardState>(std::function<FocusRecord()>{})) {}

ClipboardDesk::ClipboardDesk(std::shared_ptr<Pasteboard> b, std::function<FocusRecord()> focus)
    : board(std::move(b)), system_clipboard(true), state(std::make_shared<PasteboardState>(std::move(focus))) {}

}  // namespace qv::desktop::clipboard
