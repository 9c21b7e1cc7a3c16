#include "desktop/clipboard/clip_into_folder.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/obs/log.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop::clipboard {
namespace {

constexpr std::string_view kPasteLog = "quorvane_desktop::clipboard::paste";
constexpr std::string_view kPasteThread = "qv-clipboard-paste";

}  // namespace

ClipReader clip_stream_reader(std::shared_ptr<ClipSource> source, std::string clip_id) {
  return [source = std::move(source), clip_id = std::move(clip_id)](std::string_view path, std::uint64_t offset,
                                                                    std::span<std::uint8_t> out) {
    return source->read(clip_id, path, offset, out);
  };
}

Status save_clip_to_folder(const std::shared_ptr<ClipSource>& source, const std::string& key,
                           const std::filesystem::path& folder) {
  auto files = source->open(key);
  if (!files) return fail(files.error());
  const auto plan = plan_clip_save(announced_files(*files));
  if (plan.empty()) return fail(ErrorKind::InvalidArgument, "nothing in that clipboard item was safe to write");
  if (auto fetched = source->fetch(key); !fetched) return fail(fetched.error());
  if (auto written = write_save_plan(folder, plan, clip_stream_reader(source, key)); !written) {
    return fail(ErrorKind::Io, written.error());
  }
  return {};
}

std::optional<std::string> request_paste_into(const std::shared_ptr<ClipboardDesk>& desk,
                                              std::shared_ptr<ClipboardApplier> applier,
                                              const std::filesystem::path& folder) {
  auto refuse = [&](std::string text) {
    qv::log::info(kPasteLog, fmt::format("paste service refused: {}", text));
    if (desk->notify) desk->notify("quorvane", text);
    return std::optional<std::string>(std::move(text));
  };
  if (folder.empty()) return refuse("quorvane could not tell which folder you picked.");
  if (!applier || !applier->held_clip()) return refuse("Nothing has been copied to quorvane from another device yet.");
  // Every accepted request, even one dropped below, lets the file provider serve the clip again.
  if (auto fp = desk->paste_mount->get(); fp.mount) fp.mount->open_paste_window();
  std::uint8_t idle = 0;
  if (!desk->paste_request_in_flight.compare_exchange_strong(idle, 1)) {
    qv::log::warn(kPasteLog,
                  fmt::format("paste into {} dropped: a paste confirmation is already on screen", folder.string()));
    return std::nullopt;
  }
  auto body = [desk, applier, folder] { (void)paste_worker(*desk, *applier, folder); };
  const Status started =
      desk->spawn ? desk->spawn(kPasteThread, std::move(body)) : start_detached_thread(kPasteThread, std::move(body));
  if (!started) {
    qv::log::warn(kPasteLog, fmt::format("spawn {} thread: {}", kPasteThread, started.error().text));
    desk->paste_request_in_flight.store(0);
  }
  return std::nullopt;
}

WriteOutcome paste_worker(ClipboardDesk& desk, const ClipboardApplier& applier, const std::filesystem::path& folder) {
  bool flag_cleared = false;
  auto clear_flag = [&] {
    desk.paste_request_in_flight.store(0);
    flag_cleared = true;
  };
  auto outcome = [&]() -> WriteOutcome {
    const auto held = applier.held_clip();
    if (!held) return std::unexpected(std::string("quorvane is not holding any copied files"));
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
    if (!held->source->alive()) return std::unexpected(std::string("quorvane is not running"));
    auto files = held->source->open(held->clip_id);
    if (!files) {
      held->report("clip-expired");
      return std::unexpected(fmt::format("that clipboard item is gone ({})", format_qv_error(files.error())));
    }
    const auto plan = plan_clip_save(announced_files(*files));
    if (plan.empty()) {
      held->report("clip-paste-failed");
      return std::unexpected(std::string("nothing in that clipboard item was safe to write"));
    }
    clear_flag();
    if (auto fetched = held->source->fetch(held->clip_id); !fetched) {
      held->report(fetched.error().kind == ErrorKind::InvalidArgument ? "clip-expired" : "clip-paste-failed");
      return std::unexpected(fmt::format("could not start the transfer ({})", format_qv_error(fetched.error())));
    }
    auto written = write_save_plan(folder, plan, clip_stream_reader(held->source, held->clip_id));
    if (!written) {
      qv::log::warn(kPasteLog,
                    fmt::format("paste of clip {} into {} failed: {}", held->clip_id, folder.string(), written.error()));
      held->report("clip-paste-failed");
      return written;
    }
    return {};
  }();
  if (!flag_cleared) desk.paste_request_in_flight.store(0);
  if (outcome) {
    qv::log::info(kPasteLog, fmt::format("pasted the held clip into {}", folder.string()));
  } else {
    qv::log::warn(kPasteLog, fmt::format("paste into {} refused: {}", folder.string(), outcome.error()));
  }
  return outcome;
}

}  // namespace qv::desktop::clipboard
