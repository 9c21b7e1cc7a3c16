#include "desktop/clipboard/clip_save_plan.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/domain/utf8.h"
#include "core/identity/files/read_whole_file.h"
#include "core/obs/log.h"
#include "core/platform/posix/errno_text.h"
#include "core/platform/posix/unique_fd.h"

namespace qv::desktop::clipboard {
namespace {

constexpr std::string_view kPlanLog = "quorvane_desktop::clipboard::save";
constexpr std::size_t kChunkBytes = 262'144;

using platform::errno_text;
using platform::UniqueFd;

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool safe_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  return c.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string fold(std::string_view s) {
  if (!is_valid_utf8(s)) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  }
  gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(low);
  g_free(low);
  return out;
}

std::vector<std::string> folded_parts(std::string_view sub) {
  std::vector<std::string> parts = split_path(sub);
  for (auto& p : parts) p = fold(p);
  return parts;
}

bool nests(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// What one item's write created, to remove the newest first when it fails.
struct Created {
  std::shared_ptr<UniqueFd> parent;
  std::string name;
  bool folder = false;
};

class ItemWriter {
 public:
  ItemWriter(const ClipReader& reader, std::string display_root) : reader_(reader), root_(std::move(display_root)) {}

  ~ItemWriter() {
    if (ok_) return;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      (void)::unlinkat(it->parent->get(), it->name.c_str(), it->folder ? AT_REMOVEDIR : 0);
    }
  }

  WriteOutcome write(const std::shared_ptr<UniqueFd>& parent, const std::string& name, const PlannedItem& item) {
    auto r = write_inner(parent, name, item);
    ok_ = r.has_value();
    return r;
  }

 private:
  WriteOutcome write_inner(const std::shared_ptr<UniqueFd>& parent, const std::string& name, const PlannedItem& item) {
    if (!item.is_folder) {
      if (item.files.size() != 1) return std::unexpected(fmt::format("promised file {} is not a single entry", item.name));
      return write_file(parent, name, root_, item.files.front());
    }
    auto top = make_folder(parent, name, root_, /*taken_is_error=*/true);
    if (!top) return std::unexpected(top.error());
    for (const auto& f : item.files) {
      const auto parts = split_path(f.sub_path);
      std::shared_ptr<UniqueFd> dir = *top;
      std::string shown = root_;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        shown += "/" + parts[i];
        auto next = make_folder(dir, parts[i], shown, /*taken_is_error=*/false);
        if (!next) return std::unexpected(next.error());
        dir = *next;
      }
      auto w = write_file(dir, parts.back(), root_ + "/" + f.sub_path, f);
      if (!w) return w;
    }
    return {};
  }

  // Creates the folder `name` in `parent` and opens it without following a
  // link. One already there is used when it is a real folder and
  // `taken_is_error` is false.
  std::expected<std::shared_ptr<UniqueFd>, std::string> make_folder(const std::shared_ptr<UniqueFd>& parent,
                                                                     const std::string& name,
                                                                     const std::string& shown, bool taken_is_error) {
    if (::mkdirat(parent->get(), name.c_str(), 0777) == 0) {
      created_.push_back({parent, name, true});
    } else if (errno != EEXIST) {
      return std::unexpected(fmt::format("create {}: {}", shown, errno_text(errno)));
    } else if (taken_is_error) {
      return std::unexpected(fmt::format("\"{}\" is already in that folder", name));
    }
    auto fd = std::make_shared<UniqueFd>(
        ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd->ok()) return std::unexpected(fmt::format("create {}: {}", shown, errno_text(errno)));
    return fd;
  }

  WriteOutcome write_file(const std::shared_ptr<UniqueFd>& parent, const std::string& name, const std::string& shown,
                          const PlannedFile& f) {
    UniqueFd fd(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.ok()) {
      if (errno == EEXIST && f.sub_path.empty()) return std::unexpected(fmt::format("\"{}\" is already in that folder", name));
      return std::unexpected(fmt::format("create {}: {}", shown, errno_text(errno)));
    }
    created_.push_back({parent, name, false});
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(f.size, 1), kChunkBytes)));
    std::uint64_t done = 0;
    while (done < f.size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), f.size - done));
      auto got = reader_(f.clip_path, done, std::span<std::uint8_t>(buf.data(), want));
      if (!got) return std::unexpected(got.error().text.empty() ? format_qv_error(got.error()) : got.error().text);
      if (*got == 0) return std::unexpected(fmt::format("{} ended at {} of {} bytes", f.clip_path, done, f.size));
      const std::size_t n = std::min(*got, want);
      if (const int err = platform::write_all(fd.get(), {buf.data(), n}); err != 0) {
        return std::unexpected(fmt::format("write {}: {}", shown, errno_text(err)));
      }
      done += n;
    }
    if (const int err = fd.close_now(); err != 0) return std::unexpected(fmt::format("write {}: {}", shown, errno_text(err)));
    return {};
  }

  const ClipReader& reader_;
  std::string root_;
  std::vector<Created> created_;
  bool ok_ = false;
};

std::expected<std::shared_ptr<UniqueFd>, std::string> open_folder(const std::filesystem::path& folder) {
  auto fd = std::make_shared<UniqueFd>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd->ok()) return std::unexpected(fmt::format("open {}: {}", folder.string(), errno_text(errno)));
  return fd;
}

}  // namespace

std::vector<PlannedItem> plan_clip_save(const std::vector<AnnouncedFile>& files) {
  std::vector<PlannedItem> plan;
  std::vector<std::string> folded_names;
  for (const auto& f : files) {
    const auto parts = split_path(f.path);
    if (!std::all_of(parts.begin(), parts.end(), safe_component)) {
      qv::log::warn(kPlanLog, fmt::format("clipboard promise: refusing announced path {}", f.path));
      continue;
    }
    PlannedFile pf{f.path, join(parts, 1), f.size};
    const std::string key = fold(parts.front());
    const auto at = std::find(folded_names.begin(), folded_names.end(), key);
    if (at == folded_names.end()) {
      const bool folder = !pf.sub_path.empty();
      plan.push_back({parts.front(), {std::move(pf)}, folder});
      folded_names.push_back(key);
      continue;
    }
    PlannedItem& item = plan[static_cast<std::size_t>(at - folded_names.begin())];
    bool collides = item.is_folder == pf.sub_path.empty();
    if (!collides) {
      const auto mine = folded_parts(pf.sub_path);
      collides = std::any_of(item.files.begin(), item.files.end(),
                             [&](const PlannedFile& other) { return nests(mine, folded_parts(other.sub_path)); });
    }
    if (collides) {
      qv::log::warn(kPlanLog, fmt::format("clipboard promise: {} collides with promised item {}", f.path, item.name));
      continue;
    }
    item.files.push_back(std::move(pf));
  }
  return plan;
}

WriteOutcome write_save_plan(const std::filesystem::path& folder, const std::vector<PlannedItem>& plan,
                             const ClipReader& reader) {
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  for (const auto& item : plan) {
    struct stat st{};
    if (::fstatat((*dir)->get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(fmt::format("\"{}\" is already in that folder", item.name));
    }
    ItemWriter w(reader, (folder / item.name).string());
    auto r = w.write(*dir, item.name, item);
    if (!r) return r;
  }
  return {};
}

WriteOutcome write_planned_item(const std::filesystem::path& destination, const PlannedItem& item,
                                const ClipReader& reader) {
  auto dir = open_folder(destination.parent_path().empty() ? "." : destination.parent_path());
  if (!dir) return std::unexpected(dir.error());
  ItemWriter w(reader, destination.string());
  return w.write(*dir, destination.filename().string(), item);
}

std::optional<std::string> clip_save_folder_path(const std::filesystem::path& data_dir) {
  const auto bytes = identity::read_whole_file(data_dir / "clip-save-folder");
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

Result<std::filesystem::path> check_save_folder(const std::filesystem::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return fail(ErrorKind::InvalidArgument, fmt::format("that folder is not available: {}", errno_text(errno)));
  }
  std::filesystem::path canonical(buf);
  struct stat st{};
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(ErrorKind::InvalidArgument, fmt::format("{} is not a folder", canonical.string()));
  }
  return canonical;
}

}  // namespace qv::desktop::clipboard
