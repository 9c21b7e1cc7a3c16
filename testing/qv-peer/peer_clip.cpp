#include "testing/qv-peer/peer_clip.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/services/clipboard/clip_paths.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/clipboard/clip_streams_session.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/qv-peer/peer_lines.h"
#include "testing/qv-peer/peer_road.h"

namespace qv::peer {
namespace detail_peer_clip {

constexpr auto kClipTargetWait = std::chrono::seconds(15);

// The clips announced to this device, for the fetching worker.
class PendingClipQueue {
 public:
  void push(std::string clip_id) {
    {
      std::lock_guard lock(mu_);
      ids_.push_back(std::move(clip_id));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next announced clip, or none once closed.
  std::optional<std::string> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !ids_.empty(); });
    if (ids_.empty()) return std::nullopt;
    auto id = std::move(ids_.front());
    ids_.pop_front();
    return id;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ids_;
  bool closed_ = false;
};

class JsonClipListener final : public ClipboardListener {
 public:
  JsonClipListener(std::shared_ptr<LineWriter> lines, std::shared_ptr<PendingClipQueue> announced)
      : lines_(std::move(lines)), announced_(std::move(announced)) {}
  void on_clipboard_event(const ClipboardEvent& e) override {
    if (const auto* p = std::get_if<clipboard_events::FilesPending>(&e); p && announced_) announced_->push(p->clip_id);
    nlohmann::ordered_json j;
    if (const auto* t = std::get_if<clipboard_events::Text>(&e)) {
      j = {{"event", "Text"}, {"clip_id", t->clip_id}, {"origin_device", t->origin_device}, {"text", t->text}};
    } else if (const auto* p = std::get_if<clipboard_events::FilesPending>(&e)) {
      auto files = nlohmann::ordered_json::array();
      for (const auto& f : p->files) files.push_back({{"name", f.file_name}, {"size", f.size}});
      j = {{"event", "FilesPending"}, {"clip_id", p->clip_id}, {"origin_device", p->origin_device}, {"files", files}};
    } else if (const auto* r = std::get_if<clipboard_events::FilesReady>(&e)) {
      auto paths = nlohmann::ordered_json::array();
      for (const auto& path : r->paths) paths.push_back(path.string());
      j = {{"event", "FilesReady"}, {"clip_id", r->clip_id}, {"paths", paths}};
    } else if (const auto* f = std::get_if<clipboard_events::Failed>(&e)) {
      j = {{"event", "Failed"}, {"clip_id", f->clip_id}, {"error", f->error}};
    } else {
      j = {{"event", "HistoryChanged"}};
    }
    lines_->write(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

 private:
  std::shared_ptr<LineWriter> lines_;
  std::shared_ptr<PendingClipQueue> announced_;
};

// Fetches one announced clip and copies each of its files through the clip
// stream into `out`, under its staging name. The names copied, or the error.
Result<std::vector<std::string>> fetch_clip_into(session::CoreSession& core, const std::string& clip_id,
                                                 const std::filesystem::path& out) {
  if (auto fetched = clipboard::fetch_pending_clip(core, clip_id); !fetched) return std::unexpected(fetched.error());
  auto files = clipboard::open_clip_stream(core, clip_id);
  if (!files) return std::unexpected(files.error());
  std::vector<std::string> names;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (const auto& f : *files) {
    // Staging names are checked relative paths, file names or ids; still
    // never write outside `out`.
    if (!clipboard::clip_rel_path_parent(f.staging_name)) {
      return fail(ErrorKind::InvalidArgument, "a clip file's name would leave the output folder");
    }
    const auto target = out / f.staging_name;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file) return fail(ErrorKind::Io, "cannot create an output file");
    for (std::uint64_t offset = 0;;) {
      auto n = clipboard::read_clip_stream(core, clip_id, f.staging_name, offset, buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      file.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(*n));
      offset += *n;
    }
    if (!file.flush()) return fail(ErrorKind::Io, "cannot write an output file");
    names.push_back(f.staging_name);
  }
  return names;
}

void wait_for_push_target(session::CoreSession& core) {
  const auto end = std::chrono::steady_clock::now() + kClipTargetWait;
  while (clipboard::current_clip_push_targets(core).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void wait_for_stdin_end() {
  char buf[512];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

}  // namespace detail_peer_clip

int run_clip_verb(const std::vector<std::string>& argv) {
  using namespace detail_peer_clip;
  const char* usage = "qv-peer: clip DIR [--text TEXT | --files PATH... | --fetch OUT]\n";
  if (argv.size() < 3) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  ReceiveArgs args;
  args.data_dir = argv[2];
  // Files that come as ordinary sends land beside the data folder's own.
  args.download_dir = args.data_dir / "downloads";
  std::optional<std::string> text;
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> fetch_out;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    if (argv[i] == "--text" && i + 1 < argv.size()) {
      text = argv[++i];
    } else if (argv[i] == "--files" && i + 1 < argv.size()) {
      while (i + 1 < argv.size() && argv[i + 1].rfind("--", 0) != 0) files.emplace_back(argv[++i]);
    } else if (argv[i] == "--fetch" && i + 1 < argv.size()) {
      fetch_out = argv[++i];
    } else {
      std::fprintf(stderr, "qv-peer: clip: unknown argument %s\n", argv[i].c_str());
      return 2;
    }
  }
  if (int(text.has_value()) + int(!files.empty()) + int(fetch_out.has_value()) > 1) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  auto lines = stdout_lines();
  auto receiver = PeerReceiver::start(args, lines, true);
  if (!receiver) {
    std::fprintf(stderr, "qv-peer: clip: %s\n", format_qv_error(receiver.error()).c_str());
    return 1;
  }
  auto& core = *(*receiver)->core();
  if (auto on = clipboard::set_clipboard_enabled(core, true); !on) {
    std::fprintf(stderr, "qv-peer: clip: %s\n", format_qv_error(on.error()).c_str());
    return 1;
  }
  auto announced = fetch_out ? std::make_shared<PendingClipQueue>() : nullptr;
  clipboard::set_clipboard_listener(core, std::make_shared<JsonClipListener>(lines, announced));
  auto routing = nearby::session_nearby_routing(core);
  if (!routing || !(*routing)->start_nearby_discovery()) {
    std::fprintf(stderr, "qv-peer: clip: the nearby scan did not start\n");
    return 1;
  }
  lines->write((*receiver)->ready_line());
  if (fetch_out) {
    std::thread fetcher([&] {
      while (auto id = announced->next()) {
        auto copied = fetch_clip_into(core, *id, *fetch_out);
        nlohmann::ordered_json j;
        if (copied) {
          j = {{"fetched", *id}, {"files", *copied}};
        } else {
          j = {{"fetch_failed", *id}, {"error", format_qv_error(copied.error())}};
        }
        lines->write(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      }
    });
    wait_for_stdin_end();
    announced->close();
    fetcher.join();
    return 0;
  }
  if (!files.empty()) {
    wait_for_push_target(core);
    auto id = clipboard::publish_file_clip(core, files);
    if (!id) {
      std::fprintf(stderr, "qv-peer: clip: %s\n", format_qv_error(id.error()).c_str());
      return 1;
    }
    lines->write(nlohmann::ordered_json{{"published", *id}}.dump());
    // Served until standard input closes.
    wait_for_stdin_end();
    return 0;
  }
  if (!text) {
    wait_for_stdin_end();
    return 0;
  }
  wait_for_push_target(core);
  auto report = clipboard::publish_text_clip(core, *text);
  if (!report) {
    std::fprintf(stderr, "qv-peer: clip: %s\n", format_qv_error(report.error()).c_str());
    return 1;
  }
  nlohmann::ordered_json j{{"published", report->clip_id}, {"targets", report->targets}, {"sent", report->sent}};
  lines->write(j.dump());
  return report->sent >= 1 ? 0 : 1;
}

}  // namespace qv::peer
