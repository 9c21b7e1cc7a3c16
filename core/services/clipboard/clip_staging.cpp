#include "core/services/clipboard/clip_staging.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/clipboard/clip_paths.h"
#include "core/services/clipboard/clip_record.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/services/sessions/download_dir/file_names.h"

namespace qv::clipboard {

namespace {

constexpr std::string_view kStagingLog = "qv::svc::clipboard";
// Sizes and change times are summed this deep; a clip's paths hold at most 33 components.
constexpr unsigned kStagingWalkDepth = 33;

namespace fs = std::filesystem;

bool is_clip_id(std::string_view id) {
  return is_file_clip_id(id);
}

// Modification time in Unix ms, of the entry itself (a link is not followed).
std::optional<std::int64_t> mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The newest change time of `dir` or anything below it, `depth` levels deep.
std::int64_t newest_change_ms(const fs::path& dir, unsigned depth) {
  std::int64_t newest = mtime_ms(dir).value_or(0);
  if (depth == 0) return newest;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return newest;
  for (const auto& entry : it) {
    std::error_code kind_ec;
    if (entry.is_directory(kind_ec) && !entry.is_symlink(kind_ec)) {
      newest = std::max(newest, newest_change_ms(entry.path(), depth - 1));
    } else {
      newest = std::max(newest, mtime_ms(entry.path()).value_or(0));
    }
  }
  return newest;
}

// Whether `p` lies strictly inside `dir` (both lexically normal).
bool strictly_inside(const fs::path& p, const fs::path& dir) {
  const auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

std::string last_component(std::string_view name) {
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

struct StagingTarget {
  std::string clip_id;
  std::optional<std::string> staging_name;
};

}  // namespace

std::optional<fs::path> clip_staging_dir(const fs::path& root, std::string_view clip_id) {
  if (root.empty() || !is_clip_id(clip_id)) return std::nullopt;
  return root / std::string(clip_id);
}

std::vector<fs::path> staged_item_paths(const PendingClip& clip, std::string_view clip_id) {
  std::vector<fs::path> items;
  for (std::size_t i = 0; i < clip.files.size(); ++i) {
    const auto it = clip.staged_files.find(crypto::hex_lower(clip.files[i].file_id));
    if (it == clip.staged_files.end()) continue;
    const fs::path& staged = it->second;
    fs::path candidate = staged;
    if (clip.rel_paths && i < clip.rel_paths->size()) {
      if (auto parent = clip_rel_path_parent((*clip.rel_paths)[i]); parent && !parent->empty()) {
        const auto levels = std::ranges::count(*parent, '/') + 1;
        for (std::ptrdiff_t l = 0; l < levels; ++l) candidate = candidate.parent_path();
      }
    }
    // The candidate counts only below a folder named for the clip.
    bool inside = false;
    for (fs::path up = candidate.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path()) {
      if (up.filename() == clip_id) {
        inside = strictly_inside(candidate, up);
        break;
      }
    }
    const fs::path item = inside ? candidate : staged;
    if (std::ranges::find(items, item) == items.end()) items.push_back(item);
  }
  return items;
}

DirSizes walk_dir_sizes(const fs::path& dir, const std::optional<fs::path>& excluded, unsigned depth) {
  DirSizes total;
  if (depth == 0) return total;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return total;
  for (const auto& entry : it) {
    if (excluded && entry.path().lexically_normal() == excluded->lexically_normal()) continue;
    std::error_code kind_ec;
    const auto status = entry.symlink_status(kind_ec);
    if (kind_ec) continue;
    if (fs::is_directory(status)) {
      const auto below = walk_dir_sizes(entry.path(), excluded, depth - 1);
      total.bytes += below.bytes;
      total.files += below.files;
    } else if (fs::is_regular_file(status)) {
      std::error_code size_ec;
      const auto size = entry.file_size(size_ec);
      total.bytes += size_ec ? 0 : size;
      ++total.files;
    }
  }
  return total;
}

ClipResult<std::size_t> staging_gc(const fs::path& root, std::int64_t now_ms, std::uint64_t keep_ms,
                                   std::uint64_t max_bytes) {
  std::error_code ec;
  if (!fs::exists(root, ec) && !ec) return std::size_t{0};  // nothing was ever staged
  fs::directory_iterator it(root, ec);
  if (ec) return clip_fail(ClipError::staging(fmt::format("list the staging root: {}", ec.message())));
  struct Folder {
    fs::path path;
    std::int64_t mtime = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<Folder> folders;
  for (const auto& entry : it) {
    std::error_code kind_ec;
    if (!fs::is_directory(entry.symlink_status(kind_ec)) || kind_ec) continue;
    folders.push_back({entry.path(), mtime_ms(entry.path()).value_or(0),
                       walk_dir_sizes(entry.path(), std::nullopt, kStagingWalkDepth).bytes});
  }
  std::size_t removed = 0;
  std::vector<Folder> kept;
  for (auto& f : folders) {
    const bool old = now_ms > f.mtime && static_cast<std::uint64_t>(now_ms - f.mtime) > keep_ms;
    if (!old) {
      kept.push_back(std::move(f));
      continue;
    }
    std::error_code rm_ec;
    fs::remove_all(f.path, rm_ec);
    if (!rm_ec) ++removed;
  }
  std::ranges::stable_sort(kept, {}, &Folder::mtime);
  std::uint64_t total = 0;
  for (const auto& f : kept) total += f.bytes;
  for (const auto& f : kept) {
    if (total <= max_bytes) break;
    std::error_code rm_ec;
    fs::remove_all(f.path, rm_ec);
    if (!rm_ec) ++removed;
    total -= f.bytes;
  }
  return removed;
}

void sweep_unreferenced_staging(const fs::path& root, std::int64_t now_ms, const std::vector<std::string>& keep,
                                std::uint64_t idle_ms) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const auto& entry : it) {
    std::error_code kind_ec;
    if (!fs::is_directory(entry.symlink_status(kind_ec)) || kind_ec) continue;
    if (std::ranges::find(keep, entry.path().filename().string()) != keep.end()) continue;
    const auto newest = newest_change_ms(entry.path(), kStagingWalkDepth);
    if (now_ms > newest && static_cast<std::uint64_t>(now_ms - newest) > idle_ms) doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) {
    std::error_code rm_ec;
    fs::remove_all(p, rm_ec);
  }
}

ClipStagingSink::ClipStagingSink(std::shared_ptr<ClipboardService> service, const Clock& clock)
    : service_(std::move(service)), clock_(&clock) {}

std::optional<std::string> ClipStagingSink::owning_clip(const std::string& file_id) {
  return service_->state.with([&](ClipState& s) -> std::optional<std::string> {
    PendingClip* best = nullptr;
    const std::string* best_id = nullptr;
    for (auto& [id, p] : s.pending) {
      if (p.staged_files.contains(file_id)) continue;
      const bool lists = std::ranges::any_of(p.files, [&](const transfer::FileMeta& f) {
        return crypto::hex_lower(f.file_id) == file_id;
      });
      if (!lists) continue;
      if (best == nullptr || std::pair{p.clip_ts_ms, std::string_view(id)} >
                                 std::pair{best->clip_ts_ms, std::string_view(*best_id)}) {
        best = &p;
        best_id = &id;
      }
    }
    if (best == nullptr) return std::nullopt;
    best->receiving = true;
    return *best_id;
  });
}

bool ClipStagingSink::is_clip_file(const std::string& file_id) {
  const auto clip = owning_clip(file_id);
  return clip && clip_staging_dir(service_->staging_root, *clip).has_value();
}

std::optional<fs::path> ClipStagingSink::staging_path(const std::string& file_id, const std::string& fallback_name) {
  const auto clip = owning_clip(file_id);
  if (!clip) return std::nullopt;
  const auto dir = clip_staging_dir(service_->staging_root, *clip);
  if (!dir) return std::nullopt;
  const auto name = service_->state.with([&](const ClipState& s) -> std::optional<std::string> {
    const auto it = s.pending.find(*clip);
    if (it == s.pending.end()) return std::nullopt;
    const auto& files = it->second.files;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (crypto::hex_lower(files[i].file_id) != file_id) continue;
      auto names = clip_staging_names(files, it->second.rel_paths);
      return std::move(names[i]);
    }
    return std::nullopt;
  });
  std::string folder_part;
  if (name) {
    if (auto parent = clip_rel_path_parent(*name)) {
      folder_part = *parent;
    } else {
      log::warn(kStagingLog, "clip file declares an unsafe relative path — staging it flat instead",
                {{"clip_id", *clip}});
    }
  }
  fs::path folder = folder_part.empty() ? *dir : *dir / folder_part;
  if (!strictly_inside(folder, *dir)) folder = *dir;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log::warn(kStagingLog, "clipboard staging dir create failed — staging flat", {{"error", ec.message()}});
    folder = *dir;
    std::error_code flat_ec;
    fs::create_directories(folder, flat_ec);
  }
  // The clip folder and every folder made inside it are this user's alone.
  for (fs::path up = folder; strictly_inside(up, *dir) || up == *dir; up = up.parent_path()) {
    std::error_code mode_ec;
    fs::permissions(up, fs::perms::owner_all, fs::perm_options::replace, mode_ec);
    if (up == *dir) break;
  }
  std::string file_name = fallback_name;
  if (name) {
    if (auto clean = sessions::sanitize_file_name(last_component(*name))) file_name = std::move(*clean);
  }
  fs::path out = folder / file_name;
  if (!strictly_inside(out, *dir)) out = *dir / fallback_name;
  return out;
}

void ClipStagingSink::on_file_progress(const std::string& file_id, const fs::path& local_path, std::uint64_t bytes) {
  service_->streams.change([&](ClipStreamTable::Entries& entries, std::uint64_t&) {
    for (auto& [id, e] : entries) {
      for (auto& part : e.parts) {
        if (crypto::hex_lower(part.file_id) != file_id) continue;
        e.stall_mark = false;
        if (part.complete) continue;
        part.local_path = local_path;
        part.bytes = std::max(part.bytes, bytes);
      }
    }
  });
}

void ClipStagingSink::on_file_done(const std::string& file_id, std::expected<fs::path, std::string> outcome) {
  const auto clip = owning_clip(file_id);
  if (!clip) return;
  auto& service = *service_;
  if (!outcome) {
    if (auto dir = clip_staging_dir(service.staging_root, *clip)) {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    }
    service.streams.change([&](ClipStreamTable::Entries& entries, std::uint64_t&) {
      if (auto it = entries.find(*clip); it != entries.end()) it->second.failure = outcome.error();
    });
    service.state.with([&](ClipState& s) {
      if (auto it = s.staged.find(*clip); it != s.staged.end()) s.staged.erase(it);
      if (auto it = s.pending.find(*clip); it != s.pending.end()) s.pending.erase(it);
    });
    log::info(kStagingLog, "a clip file failed to stage — the clip is dropped", {{"clip_id", *clip}});
    service.notify(clipboard_events::Failed{*clip, outcome.error()});
    return;
  }
  const fs::path& staged = *outcome;
  std::error_code mode_ec;
  fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, mode_ec);
  service.streams.change([&](ClipStreamTable::Entries& entries, std::uint64_t&) {
    auto it = entries.find(*clip);
    if (it == entries.end()) return;
    for (auto& part : it->second.parts) {
      if (crypto::hex_lower(part.file_id) != file_id) continue;
      part.local_path = staged;
      part.bytes = part.size;
      part.complete = true;
    }
  });
  const auto now = static_cast<std::int64_t>(clock_->unix_ms());
  enum class Outcome { Waiting, Ready, LostRace };
  std::vector<fs::path> items;
  const Outcome result = service.state.with([&](ClipState& s) {
    auto it = s.pending.find(*clip);
    if (it == s.pending.end()) return Outcome::Waiting;
    PendingClip& p = it->second;
    p.staged_files.insert_or_assign(file_id, staged);
    if (p.staged_files.size() < p.files.size()) return Outcome::Waiting;
    PendingClip done = std::move(p);
    s.pending.erase(it);
    if (done.generation != s.local_generation) return Outcome::LostRace;
    items = staged_item_paths(done, *clip);
    std::vector<transfer::FileMeta> named = done.files;
    for (auto& f : named) {
      if (auto st = done.staged_files.find(crypto::hex_lower(f.file_id)); st != done.staged_files.end()) {
        f.file_name = st->second.filename().string();
      }
    }
    const auto key = file_clip_content_key(named);
    done.fetching = false;
    done.receiving = false;
    s.staged.insert_or_assign(*clip, std::move(done));
    while (s.staged.size() > kClipPendingKeep) {
      auto oldest = std::ranges::min_element(s.staged, [](const auto& a, const auto& b) {
        return std::pair{a.second.clip_ts_ms, std::string_view(a.first)} <
               std::pair{b.second.clip_ts_ms, std::string_view(b.first)};
      });
      s.staged.erase(oldest);
    }
    // The staged files, once on the pasteboard, are not published back.
    s.remote_echo = ClipEcho{key, now};
    s.local_echo.reset();
    return Outcome::Ready;
  });
  if (result == Outcome::Ready) {
    log::info(kStagingLog, "clip staged", {{"clip_id", *clip}, {"items", items.size()}});
    service.notify(clipboard_events::FilesReady{*clip, std::move(items)});
  } else if (result == Outcome::LostRace) {
    log::info(kStagingLog, "a local copy won the race — leaving the staged clip off the OS clipboard",
              {{"clip_id", *clip}});
  }
  housekeeping();
}

void ClipStagingSink::housekeeping() {
  auto& service = *service_;
  const auto now = static_cast<std::int64_t>(clock_->unix_ms());
  const auto& t = service.timings;
  auto gc = staging_gc(service.staging_root, now, t.staging_keep_ms, t.staging_max_bytes);
  if (!gc) log::warn(kStagingLog, "clipboard staging gc failed", {{"error", gc.error().message}});
  sweep_unreferenced_staging(service.staging_root, now, service.pending_clip_ids(), t.staging_sweep_ms);
}

}  // namespace qv::clipboard
