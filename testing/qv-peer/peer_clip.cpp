#include "testing/qv-peer/peer_clip.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/session/clipboard/clip_session.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/qv-peer/peer_lines.h"
#include "testing/qv-peer/peer_road.h"

namespace qv::peer {
namespace detail_peer_clip {

constexpr auto kClipTargetWait = std::chrono::seconds(15);

class JsonClipListener final : public ClipboardListener {
 public:
  explicit JsonClipListener(std::shared_ptr<LineWriter> lines) : lines_(std::move(lines)) {}
  void on_clipboard_event(const ClipboardEvent& e) override {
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
};

void wait_for_stdin_end() {
  char buf[512];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

}  // namespace detail_peer_clip

int run_clip_verb(const std::vector<std::string>& argv) {
  using namespace detail_peer_clip;
  if (argv.size() < 3) {
    std::fprintf(stderr, "qv-peer: clip DIR [--text TEXT]\n");
    return 2;
  }
  ReceiveArgs args;
  args.data_dir = argv[2];
  // Files that come as ordinary sends land beside the data folder's own.
  args.download_dir = args.data_dir / "downloads";
  std::optional<std::string> text;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    if (argv[i] == "--text" && i + 1 < argv.size()) {
      text = argv[++i];
    } else {
      std::fprintf(stderr, "qv-peer: clip: unknown argument %s\n", argv[i].c_str());
      return 2;
    }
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
  clipboard::set_clipboard_listener(core, std::make_shared<JsonClipListener>(lines));
  auto routing = nearby::session_nearby_routing(core);
  if (!routing || !(*routing)->start_nearby_discovery()) {
    std::fprintf(stderr, "qv-peer: clip: the nearby scan did not start\n");
    return 1;
  }
  lines->write((*receiver)->ready_line());
  if (!text) {
    wait_for_stdin_end();
    return 0;
  }
  const auto end = std::chrono::steady_clock::now() + kClipTargetWait;
  while (clipboard::current_clip_push_targets(core).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
