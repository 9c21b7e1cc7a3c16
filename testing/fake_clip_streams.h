// The clipboard service's clip streams as a test scripts them: clips that can
// be streamed, and files whose bytes stop short.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

#include "desktop/clipboard/fpipc/paste_mount_source.h"

namespace qv::testing {

class FakeClipStreams final : public desktop::fpipc::ClipStreams {
 public:
  bool alive = true;
  std::map<std::string, std::string> files;  // path key -> bytes that arrive
  std::string gone_clip;
  std::string start_error;
  std::atomic<int> fetches{0};

  bool running() override { return alive; }
  desktop::fpipc::FpResult<void> fetch_pending_clip(const std::string&) override {
    ++fetches;
    if (!start_error.empty()) return std::unexpected(start_error);
    return {};
  }
  desktop::fpipc::FpResult<void> open_clip_stream(const std::string& clip_id) override {
    if (clip_id == gone_clip) return std::unexpected(std::string("no such clip"));
    return {};
  }
  desktop::fpipc::FpResult<std::size_t> read_clip_stream(const std::string&, const std::string& path_key, std::uint64_t position,
                                         char* buf, std::size_t max) override {
    auto it = files.find(path_key);
    if (it == files.end()) return std::unexpected(std::string("not in this clip"));
    if (position >= it->second.size()) return 0;
    const std::size_t n = std::min<std::size_t>(max, it->second.size() - position);
    std::copy_n(it->second.data() + position, n, buf);
    return n;
  }
};

}  // namespace qv::testing
