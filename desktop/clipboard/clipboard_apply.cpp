#include "desktop/clipboard/clipboard_apply.h"

#include <fmt/format.h>

#include <utility>

#include "core/obs/log.h"
#include "desktop/events/clipboard_events.h"

namespace qv::desktop::clipboard {
namespace {

constexpr std::string_view kApplyLog = "quorvane_desktop::clipboard::apply";

bool keeps_offer(std::string_view code) { return code == "clip-timed-out" || code == "clip-source-unreachable"; }

}  // namespace

bool ClipClaim::settle(Outcome outcome) {
  return state_.with([&](Outcome& s) {
    if (!std::holds_alternative<Pending>(s)) return false;
    s = std::move(outcome);
    return true;
  });
}

ClipClaim::Outcome ClipClaim::outcome() const {
  return state_.with([](const Outcome& s) { return s; });
}

std::vector<AnnouncedFile> announced_files(const std::vector<qv::clipboard::ClipStreamFile>& files) {
  std::vector<AnnouncedFile> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back({f.staging_name, f.size});
  return out;
}

ClipboardApplier::ClipboardApplier(std::shared_ptr<AppHandle> app, std::shared_ptr<Pasteboard> board,
                                   std::shared_ptr<PasteboardState> state, std::shared_ptr<ClipSource> source,
                                   std::shared_ptr<PasteMountSlot> paste_mount, ClipboardTimings timings,
                                   const Clock& clock)
    : app_(std::move(app)),
      board_(std::move(board)),
      state_(std::move(state)),
      source_(std::move(source)),
      paste_mount_(std::move(paste_mount)),
      timings_(timings),
      clock_(clock) {}

void ClipboardApplier::on_clipboard_event(const ClipboardEvent& event) {
  namespace ev = clipboard_events;
  if (const auto* text = std::get_if<ev::Text>(&event)) {
    pasteboard_write_text(text->text);
    emit_clipboard_text(*app_, text->clip_id, text->origin_device, text->text);
  } else if (const auto* pending = std::get_if<ev::FilesPending>(&event)) {
    auto claim = std::make_shared<ClipClaim>();
    pending_.with([&](std::optional<Pending>& slot) { slot = Pending{pending->clip_id, claim}; });
    auto self = shared_from_this();
    const Status posted =
        board_->run_on_main([self, clip_id = pending->clip_id, claim] { self->apply_remote_clip(clip_id, claim); });
    if (!posted) {
      qv::log::warn(kApplyLog, fmt::format("could not reach the main thread to claim a clip: {}", posted.error().text));
    }
    std::vector<std::pair<std::string_view, std::uint64_t>> files;
    files.reserve(pending->files.size());
    for (const auto& f : pending->files) files.emplace_back(f.file_name, f.size);
    emit_clipboard_files_pending(*app_, pending->clip_id, pending->origin_device, files);
  } else if (const auto* ready = std::get_if<ev::FilesReady>(&event)) {
    (void)resolve_clip_claim(ready->clip_id, ClipClaim::Ready{ready->paths});
    auto self = shared_from_this();
    const Status posted = board_->run_on_main([self, paths = ready->paths] { self->put_local_files_on_pasteboard(paths); });
    if (!posted) {
      qv::log::warn(kApplyLog,
                    fmt::format("could not reach the main thread to apply a file clip: {}", posted.error().text));
    }
    emit_clipboard_files_ready(*app_, ready->clip_id, ready->paths);
  } else if (const auto* failed = std::get_if<ev::Failed>(&event)) {
    qv::log::debug(kApplyLog, fmt::format("clipboard clip {} failed: {}", failed->clip_id, failed->error));
    release_dead_clip(failed->clip_id, failed->error);
  } else {
    emit_clipboard_history_changed(*app_);
  }
}

void ClipboardApplier::pasteboard_write_text(std::string text) {
  clipboard::pasteboard_write_text(board_, state_, std::move(text));
}

void pasteboard_write_text(const std::shared_ptr<Pasteboard>& board, const std::shared_ptr<PasteboardState>& state,
                           std::string text) {
  const Status posted = board->run_on_main([board, state, text = std::move(text)] {
    const bool ok = state->own_write(*board, [&] { return board->write_text(text); });
    if (!ok) qv::log::warn(kApplyLog, "could not put a remote clip on the pasteboard");
  });
  if (!posted) {
    qv::log::warn(kApplyLog, fmt::format("could not reach the main thread to apply a clip: {}", posted.error().text));
  }
}

void ClipboardApplier::put_local_files_on_pasteboard(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return;
  const bool ok = state_->own_write(*board_, [&] { return board_->write_files(paths); });
  if (!ok) qv::log::warn(kApplyLog, "could not put a remote file clip on the pasteboard");
}

bool ClipboardApplier::resolve_clip_claim(std::string_view clip_id, ClipClaim::Outcome outcome) {
  return pending_.with([&](std::optional<Pending>& slot) {
    if (!slot || slot->clip_id != clip_id) return false;
    return slot->claim->settle(std::move(outcome));
  });
}

void ClipboardApplier::release_dead_clip(std::string_view clip_id, std::string_view code) {
  const bool settled = resolve_clip_claim(clip_id, ClipClaim::Failed{std::string(code)});
  if (settled && !keeps_offer(code)) {
    auto self = shared_from_this();
    const Status posted = board_->run_on_main([self] { self->release_dead_clip_promises(); });
    if (!posted) {
      qv::log::warn(kApplyLog,
                    fmt::format("could not reach the main thread to release a dead clip: {}", posted.error().text));
    }
  }
  emit_clipboard_failed(*app_, clip_id, code);
}

void ClipboardApplier::release_dead_clip_promises() {
  std::optional<Offer> taken = offer_.with([](std::optional<Offer>& o) { return std::exchange(o, std::nullopt); });
  clear_held_clip();
  if (!taken) return;
  // Only a clear is recorded as an own write: recording the count of a copy
  // the user made meanwhile would keep the watcher from publishing it.
  if (board_->owned()) {
    state_->own_write(*board_, [&] { board_->clear(); });
  } else {
    qv::log::debug(kApplyLog, "dead clip's promises left alone: the pasteboard is no longer ours");
  }
}

ClipFailureReporter ClipboardApplier::failure_reporter(const std::string& clip_id) {
  std::weak_ptr<ClipboardApplier> weak = weak_from_this();
  auto app = app_;
  return [weak, app, clip_id](std::string_view code) {
    if (code == "clip-paste-failed" || code == "clip-blocked") {
      emit_clipboard_failed(*app, clip_id, code);
      return;
    }
    if (auto self = weak.lock()) {
      self->release_dead_clip(clip_id, code);
    } else {
      emit_clipboard_failed(*app, clip_id, code);
    }
  };
}

void ClipboardApplier::apply_remote_clip(const std::string& clip_id, const std::shared_ptr<ClipClaim>& /*claim*/) {
  if (!source_->alive()) return;
  auto files = source_->open(clip_id);
  if (!files) {
    qv::log::debug(kApplyLog, fmt::format("clip {} cannot be promised: {}", clip_id, format_qv_error(files.error())));
    release_dead_clip(clip_id, "clip-expired");
    return;
  }
  const std::vector<AnnouncedFile> announced = announced_files(*files);
  auto plan = plan_clip_save(announced);
  if (plan.empty()) {
    qv::log::warn(kApplyLog, fmt::format("clip {} promised nothing: no announced path was safe to write", clip_id));
    return;
  }
  // The mount shows the clip at once: its root is known from the start, and a
  // new layout makes the FUSE program list again before anyone looks.
  std::vector<std::filesystem::path> mount_paths;
  const FileProviderMount fp = paste_mount_ ? paste_mount_->get() : FileProviderMount{};
  if (fp.mount) mount_paths = fp_paths_for_items(fp.mount->update_paste_mount(clip_id, announced), fp.root);
  auto report = failure_reporter(clip_id);
  std::function<void()> on_file_request;
  if (!mount_paths.empty()) {
    on_file_request = [weak = weak_from_this(), mount = fp.mount, clip_id] {
      if (auto self = weak.lock()) self->mounted_files_requested(*mount, clip_id);
    };
  }
  const bool ok = state_->own_write(*board_, [&] { return board_->write_lazy_offer(mount_paths, on_file_request); });
  if (!ok) qv::log::warn(kApplyLog, "could not put a lazy file clip's promises on the pasteboard");
  const std::size_t items = plan.size();
  offer_.with([&](std::optional<Offer>& o) { o = Offer{clip_id, std::move(plan)}; });
  held_.with([&](std::optional<HeldClip>& h) { h = HeldClip{clip_id, source_, std::move(report)}; });
  qv::log::info(kApplyLog, fmt::format("clipboard clip {} promised as {} item(s) and {} file provider path(s); no "
                                       "bytes moved",
                                       clip_id, items, mount_paths.size()));
}

void ClipboardApplier::mounted_files_requested(PasteMount& mount, const std::string& clip_id) {
  const std::uint64_t now = clock_.unix_ms();
  if (now < mount.paste_window_until_ms()) return;
  if (app_recently_focused(*state_, now, timings_.focus_ms)) {
    qv::log::info(kApplyLog, fmt::format("clip {} asked for after its paste window: opened again", clip_id));
    mount.open_paste_window();
    return;
  }
  std::uint64_t next = next_blocked_report_ms_.load();
  if (now < next || !next_blocked_report_ms_.compare_exchange_strong(next, now + timings_.clip_blocked_ms)) return;
  failure_reporter(clip_id)("clip-blocked");
}

std::optional<HeldClip> ClipboardApplier::held_clip() const {
  return held_.with([](const std::optional<HeldClip>& h) { return h; });
}

void ClipboardApplier::clear_held_clip() {
  held_.with([](std::optional<HeldClip>& h) { h.reset(); });
}

std::optional<std::pair<std::string, std::vector<PlannedItem>>> ClipboardApplier::offer() const {
  return offer_.with([](const std::optional<Offer>& o) -> std::optional<std::pair<std::string, std::vector<PlannedItem>>> {
    if (!o) return std::nullopt;
    return std::pair{o->clip_id, o->plan};
  });
}

}  // namespace qv::desktop::clipboard
