/*
 * Publishes what the user copies by polling the clipboard's change count. spawn_clipboard_poll
 * starts the loop in run, and poll_once drops unchanged counts and the program's own writes before
 * it reads anything. Text is published directly from the poll, while images and files must pass
 * the focus gate and are handed to spawn_publish. The count is compared again after each read, so
 * content is dropped when the clipboard changed meanwhile.
 */
#include "desktop/clipboard/clipboard_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/obs/log.h"
#include "core/platform/posix/errno_text.h"
#include "core/platform/posix/unique_fd.h"
#include "desktop/clipboard/pasteboard_targets.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop::clipboard {
namespace {

constexpr std::string_view kWatchLog = "quorvane_desktop::clipboard::watcher";
constexpr std::string_view kPublishThread = "qv-clipboard-publish";
constexpr std::string_view kOutboundFolder = "clipboard-outbound";

// For images and files: a Protocol error is a refusal and logged at debug, other kinds at warn.
// Text failures are logged in poll_once, at debug.
void log_publish_result(const Status& s) {
  if (s) return;
  if (s.error().kind == ErrorKind::Protocol) {
    qv::log::debug(kWatchLog, fmt::format("clipboard publish refused: {}", format_qv_error(s.error())));
  } else {
    qv::log::warn(kWatchLog, fmt::format("clipboard publish failed: {}", format_qv_error(s.error())));
  }
}

}  // namespace

// Whatever is on the clipboard at the start counts as seen and is not published.
ClipboardWatcher::ClipboardWatcher(WatcherParts parts) : p_(std::move(parts)) {
  last_seen_ = p_.board->change_count();
}

void ClipboardWatcher::poll_once() {
  const std::int64_t count = p_.board->change_count();
  if (count == last_seen_) return;
  // last_seen_ stays as it is, so the next poll looks at this change again, once the writer may
  // have recorded its count. Advancing it here would lose a user's copy made at that moment.
  if (p_.state->own_write_in_progress()) return;
  if (p_.state->last_own_change_count() == count) {
    last_seen_ = count;
    return;
  }
  // Set before the enabled check, so a copy made while sharing is off is not published when
  // sharing comes on later.
  last_seen_ = count;
  if (!p_.publisher->enabled()) return;
  current_ = count;
  PasteboardKind kind = pasteboard_read_text(*p_.board);
  if (auto* text = std::get_if<pasteboard_kind::Text>(&kind)) {
    if (p_.board->change_count() != count || !p_.publisher->enabled()) return;
    auto s = p_.publisher->publish_text(std::move(text->text));
    if (!s) qv::log::debug(kWatchLog, fmt::format("clipboard publish failed: {}", format_qv_error(s.error())));
  } else if (std::holds_alternative<pasteboard_kind::Image>(kind)) {
    publish_image();
  } else if (std::holds_alternative<pasteboard_kind::Files>(kind)) {
    publish_files();
  }
}

void ClipboardWatcher::run() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(p_.timings.poll_ms));
    poll_once();
  }
}

// last_seen_ has already advanced when this runs, so a refused copy is reported once and not on
// every poll.
bool ClipboardWatcher::focus_gate() {
  if (app_recently_focused(*p_.state, p_.clock->unix_ms(), p_.timings.focus_ms)) return true;
  qv::log::info(kWatchLog, fmt::format("file clip ignored: quorvane has not been focused in the last {} ms (a "
                                       "background app may have written the pasteboard)",
                                       p_.timings.focus_ms));
  emit_event(*p_.app, event::onClipboardFileBlocked);
  return false;
}

void ClipboardWatcher::publish_image() {
  if (!focus_gate() || !p_.data_dir) return;
  std::optional<std::string> data;
  std::string_view ext;
  // PNG is preferred; TIFF is read only when PNG is missing or empty.
  for (const auto& [t, e] : {std::pair{target::kPng, std::string_view("png")}, std::pair{target::kTiff, std::string_view("tiff")}}) {
    auto bytes = p_.board->read(t);
    if (bytes && !bytes->empty()) {
      data = std::move(bytes);
      ext = e;
      break;
    }
  }
  if (!data) return;
  if (p_.board->change_count() != current_) return;
  // Everything is captured by value, because the body may run after this poll has returned.
  spawn_publish([bytes = std::move(*data), ext = std::string(ext), dir = *p_.data_dir, pub = p_.publisher] {
    const auto file = write_outbound_image(dir, bytes, ext);
    if (!file) return;
    log_publish_result(pub->publish_files({*file}));
  });
}

void ClipboardWatcher::publish_files() {
  if (!focus_gate()) return;
  auto paths = read_pasteboard_files(*p_.board);
  if (paths.empty()) return;
  if (p_.board->change_count() != current_) return;
  spawn_publish([paths = std::move(paths), pub = p_.publisher]() mutable {
    log_publish_result(pub->publish_files(std::move(paths)));
  });
}

// A failed start is only logged; the copy is not tried again.
void ClipboardWatcher::spawn_publish(PlainThread::Body body) {
  const Status s = p_.spawn ? p_.spawn(kPublishThread, std::move(body)) : start_detached_thread(kPublishThread, std::move(body));
  if (!s) qv::log::warn(kWatchLog, fmt::format("spawn {} thread: {}", kPublishThread, s.error().text));
}

// Empties the outbound folder first, so images do not pile up. Returns nullopt once a failure is
// logged.
std::optional<std::filesystem::path> write_outbound_image(const std::filesystem::path& data_dir,
                                                          const std::string& bytes, std::string_view ext) {
  namespace fs = std::filesystem;
  const fs::path folder = data_dir / kOutboundFolder;
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  // create_directories has overwritten the error of remove_all, so only a failure to create the
  // folder counts.
  if (ec) {
    qv::log::warn(kWatchLog, fmt::format("clipboard image temp dir: {}", ec.message()));
    return std::nullopt;
  }
  const fs::path file = folder / fmt::format("clipboard.{}", ext);
  fs::remove(file, ec);
  // O_EXCL needs the name to be free, hence the remove above, and it refuses an existing symlink
  // too. Mode 0600 limits the image to its owner.
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) {
    qv::log::warn(kWatchLog, fmt::format("write clipboard image: {}", platform::errno_text(errno)));
    return std::nullopt;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (const int err = platform::write_all(fd.get(), {data, bytes.size()}); err != 0) {
    qv::log::warn(kWatchLog, fmt::format("write clipboard image: {}", platform::errno_text(err)));
    return std::nullopt;
  }
  (void)::fchmod(fd.get(), 0600);
  return file;
}

void spawn_clipboard_poll(WatcherParts parts) {
  // Clears leftovers before the thread starts, so it cannot delete an image this watcher wrote.
  if (parts.data_dir) {
    std::error_code ec;
    std::filesystem::remove_all(*parts.data_dir / kOutboundFolder, ec);
  }
  // Copied before parts is moved from below.
  PublishSpawner spawn = parts.spawn;
  auto watcher = std::make_shared<ClipboardWatcher>(std::move(parts));
  // The body shares ownership, which keeps the watcher alive while the loop runs.
  PlainThread::Body body = [watcher] { watcher->run(); };
  const Status s = spawn ? spawn("qv-clipboard-poll", std::move(body)) : start_detached_thread("qv-clipboard-poll", std::move(body));
  if (!s) qv::log::warn(kWatchLog, fmt::format("spawn clipboard poll thread: {}", s.error().text));
}

}  // namespace qv::desktop::clipboard
