#include "desktop/clipboard/paste_mount.h"
#include "desktop/clipboard/paste_mount_slot.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/obs/log.h"
#include "desktop/clipboard/fpipc/fp_server_wire.h"

namespace qv::desktop::clipboard {
namespace {

constexpr std::string_view kMountLog = "quorvane_desktop::clipboard::paste_mount";
constexpr std::uint64_t kPasteWindowMs = 120'000;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string layout_signature(const std::vector<AnnouncedFile>& files) {
  std::string sig;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) sig.push_back('\x01');
    sig += files[i].path;
    sig.push_back('\0');
    sig += std::to_string(files[i].size);
  }
  return sig;
}

}  // namespace

bool is_safe_name(std::string_view name) { return fpipc::is_safe_name(name); }

std::optional<std::string> unique_mount_name(const std::string& name, std::vector<std::string>& used) {
  if (!is_safe_name(name)) {
    qv::log::warn(kMountLog, fmt::format("paste mount: refusing announced name {}", name));
    return std::nullopt;
  }
  const auto dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? name.substr(dot) : std::string();
  for (int n = 1; n <= 99; ++n) {
    std::string candidate = n == 1 ? name : fmt::format("{} ({}){}", stem, n, ext);
    const std::string key = lower(candidate);
    if (std::find(used.begin(), used.end(), key) != used.end() || !is_safe_name(candidate)) continue;
    used.push_back(key);
    return candidate;
  }
  qv::log::warn(kMountLog, fmt::format("paste mount: {} has no free name", name));
  return std::nullopt;
}

void PasteMount::open_paste_window() {
  const std::uint64_t until = clock_.unix_ms() + kPasteWindowMs;
  std::uint64_t cur = window_until_.load();
  while (cur < until && !window_until_.compare_exchange_weak(cur, until)) {
  }
}

std::vector<MountItem> PasteMount::update_paste_mount(const std::string& clip_id, const std::vector<AnnouncedFile>& files) {
  const std::string sig = layout_signature(files);
  {
    std::unique_lock lk(mu_);
    if (clip_id_ && signature_ == sig) {
      // The same layout: the same items and ids, so the kernel's view stays valid.
      clip_id_ = clip_id;
      std::vector<MountItem> same = items_;
      lk.unlock();
      open_paste_window();
      return same;
    }
  }
  std::uint64_t unset = 0;
  generation_.compare_exchange_strong(unset, clock_.unix_ms());
  const std::uint64_t gen = ++generation_;

  constexpr std::size_t kTop = SIZE_MAX;
  struct Node {
    std::size_t parent;  // kTop at the top level
    std::string name;
    std::string path_key;  // empty for a folder
    std::uint64_t size;
    bool is_folder;
  };
  std::vector<Node> nodes;
  std::map<std::string, std::size_t> folder_by_key;
  std::map<std::size_t, std::vector<std::string>> used;  // lower-cased names per folder
  for (const auto& f : files) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      const auto slash = f.path.find('/', at);
      parts.push_back(f.path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    std::size_t folder = kTop;
    std::string key;
    bool refused = false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      key += "/" + lower(parts[i]);
      if (auto it = folder_by_key.find(key); it != folder_by_key.end()) {
        folder = it->second;
        continue;
      }
      auto name = unique_mount_name(parts[i], used[folder]);
      if (!name) {
        refused = true;
        break;
      }
      nodes.push_back({folder, *name, "", 0, true});
      folder = nodes.size() - 1;
      folder_by_key[key] = folder;
    }
    std::optional<std::string> leaf;
    if (!refused) leaf = unique_mount_name(parts.back(), used[folder]);
    if (!leaf) {
      qv::log::warn(kMountLog, fmt::format("paste mount: refusing announced path {}", f.path));
      continue;
    }
    nodes.push_back({folder, *leaf, f.path, f.size, false});
  }
  // Keep the files and the folders above them; a folder whose files were all
  // refused goes.
  std::vector<bool> keep(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].is_folder) continue;
    for (std::size_t at = i; at != kTop && !keep[at]; at = nodes[at].parent) keep[at] = true;
  }
  std::vector<std::size_t> number(nodes.size(), kTop);
  std::vector<MountItem> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!keep[i]) continue;
    number[i] = out.size();
    const auto& n = nodes[i];
    out.push_back({fmt::format("{}-{}", gen, out.size()), n.name, n.path_key,
                   n.parent == kTop ? std::string() : fmt::format("{}-{}", gen, number[n.parent]), n.size, n.is_folder});
  }
  {
    std::lock_guard lk(mu_);
    clip_id_ = clip_id;
    signature_ = sig;
    items_ = out;
  }
  open_paste_window();
  if (signal_) signal_();
  return out;
}

std::optional<MountedItem> PasteMount::find_mount_item(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (!clip_id_) return std::nullopt;
  for (const auto& item : items_) {
    if (item.id == id) return MountedItem{*clip_id_, item};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<MountItem>>> PasteMount::mounted() const {
  std::lock_guard lk(mu_);
  if (!clip_id_) return std::nullopt;
  return std::make_pair(*clip_id_, items_);
}

void PasteMount::forget(const std::string& clip_id) {
  std::lock_guard lk(mu_);
  if (clip_id_ == clip_id) {
    clip_id_.reset();
    signature_.clear();
    items_.clear();
  }
}

std::vector<std::filesystem::path> fp_paths_for_items(const std::vector<MountItem>& items,
                                                      const std::optional<std::filesystem::path>& root) {
  if (!root) {
    qv::log::warn(kMountLog, "no file provider paths for this clip: the mount point is not known yet");
    return {};
  }
  std::vector<std::filesystem::path> out;
  for (const auto& item : items) {
    if (item.parent_id.empty()) out.push_back(*root / item.name);
  }
  return out;
}

}  // namespace qv::desktop::clipboard
