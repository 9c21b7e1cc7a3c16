// Publishing a copy of files and folders as a file clip: collected within the
// clip's limits, described (hashed now, or later in the background for a
// large copy), installed as the clip this device serves and announced to the
// account's other devices on the LAN.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/services/clipboard/clip_collect.h"
#include "core/services/clipboard/clip_staging.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"

namespace qv::clipboard {

namespace {

constexpr std::string_view kFilePublishLog = "qv::svc::clipboard";

// What the background thread needs to describe one file later: the id already announced to peers
// and the size seen at copy time, against which the hashed file is checked.
struct ManifestJob {
  std::filesystem::path path;
  transfer::FileId file_id{};
  std::uint64_t size = 0;
};

// A large copy's file, described without reading it: digests zero until the
// background manifest is done.
Result<transfer::FileMeta> placeholder_meta(const CopiedFile& f) {
  transfer::FileMeta m;
  const auto name = f.path.filename().string();
  // A path ending in a slash has an empty filename. An error from here ends the whole publish, not
  // just this file.
  if (name.empty()) return fail(ErrorKind::InvalidArgument, "path has no file name");
  if (f.size == 0) return fail(ErrorKind::InvalidArgument, "empty file");
  m.file_name = name;
  m.size = f.size;
  // The id is drawn now because it is announced before the file is hashed; the background manifest
  // later puts this same id on the hashed description.
  m.file_id = crypto::random_array<16>();
  m.block_size = transfer::kDefaultBlockSize;
  return m;
}

Result<transfer::FileMeta> hash_manifest_entry(const ManifestJob& job) {
  struct stat st {};
  if (::stat(job.path.c_str(), &st) != 0) {
    return fail(ErrorKind::Io, fmt::format("clipboard: cannot stat {} before hashing: {}",
                                           clip_display_name(job.path), std::strerror(errno)));
  }
  // Checked before the file is opened for hashing, since the path may by now name a folder or a
  // pipe, and reading a pipe could block the thread.
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::InvalidArgument, fmt::format("clipboard: {} is no longer a regular file — refusing to hash it",
                                                        clip_display_name(job.path)));
  }
  auto meta = transfer::file_meta_of(job.path, transfer::kDefaultBlockSize);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // The size is taken from the hashed description, not from the stat above, so a change between
  // those two steps is noticed as well. A file announced with 500 bytes and hashed at 620 fails
  // the manifest.
  if (meta->size != job.size) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("clipboard: {} changed size between the copy ({}) and the hash ({}) — refusing to serve it",
                            clip_display_name(job.path), job.size, meta->size));
  }
  // Peers already hold the announced ids.
  meta->file_id = job.file_id;
  return meta;
}

// The background manifest of a large clip, on its own thread; holds the core
// only weakly, and never while it hashes.
void run_background_manifest(std::weak_ptr<session::CoreSession> weak, std::string clip_id,
                             std::vector<ManifestJob> jobs) {
  std::vector<ServedFile> files;
  Status outcome;
  for (const auto& job : jobs) {
    {
      // The strong reference lives only in this inner block and is released before the hashing
      // starts. A clip that has been replaced is noticed between two files, so at most the file in
      // progress is hashed in vain.
      auto core = weak.lock();
      if (!core || !core->clipboard().service().served.contains(clip_id)) {
        outcome = fail(ErrorKind::Internal, "clip superseded while hashing");
        break;
      }
    }
    auto meta = hash_manifest_entry(job);
    if (!meta) {
      outcome = std::unexpected(std::move(meta.error()));
      break;
    }
    files.push_back(ServedFile{std::move(*meta), job.path});
  }
  auto core = weak.lock();
  // With the session gone there is no store to fill and nobody to tell, so the result is dropped.
  if (!core) return;
  auto& service = core->clipboard().service();
  if (outcome) {
    // The clip may have been replaced during the last hash; the success line is logged only when
    // the store accepted the files.
    if (service.served.set_files(clip_id, std::move(files))) {
      log::info(kFilePublishLog, "background clip manifest installed", {{"files", jobs.size()}});
    }
    return;
  }
  // The clip is stood down only if it was still being served. Without that condition, a late
  // failure of an old clip would clear the newer one that replaced it.
  if (service.served.remove(clip_id)) stand_down_local_clip(*core, outcome.error());
}

// Everything of a publish after the enable check; a failure stands the clip down.
Result<std::string> publish_collected_files(session::CoreSession& core, const std::vector<std::filesystem::path>& paths) {
  // Collects, describes, admits, installs and then announces. Errors are returned before the
  // install, so a failed publish never leaves a half-described clip in the store; the caller
  // handles the clip that was there before.
  auto& service = core.clipboard().service();
  auto collected = collect_copied_files(paths);
  if (!collected) return std::unexpected(std::move(collected.error()));
  std::uint64_t total = 0;
  for (const auto& f : *collected) total += f.size;
  // Only a total strictly above the limit goes to the background: with a limit of 100 bytes, files
  // of 60 and 40 are hashed here, while 60 and 41 get placeholders.
  const bool large = total > service.timings.background_manifest_above_bytes;
  std::vector<transfer::FileMeta> described;
  described.reserve(collected->size());
  if (large) {
    for (const auto& f : *collected) {
      auto m = placeholder_meta(f);
      if (!m) return std::unexpected(std::move(m.error()));
      described.push_back(std::move(*m));
    }
  } else {
    std::vector<std::filesystem::path> file_paths;
    for (const auto& f : *collected) file_paths.push_back(f.path);
    auto metas = transfer::file_metas_of(file_paths, transfer::kDefaultBlockSize);
    if (!metas) return std::unexpected(std::move(metas.error()));
    described = std::move(*metas);
  }
  auto rel_paths = copied_rel_paths(*collected);
  const auto now = static_cast<std::int64_t>(core.clock().unix_ms());
  auto creds = nearby::core_nearby_host(core.shared_from_this())->local_kex_credentials();
  if (!creds) return std::unexpected(std::move(creds.error()));
  const std::string own = creds->device_id;
  // A refusal is not an error: the empty id tells the caller that nothing was published, and
  // because the result counts as success the earlier clip is not stood down.
  if (!service.admit_local_files(described, now, own)) return std::string();
  // The announced copy loses its hashes to keep the message small, while the described list keeps
  // them for serving.
  std::vector<transfer::FileMeta> announced = described;
  for (auto& m : announced) {
    m.block_hashes.clear();
    m.merkle_root = {};
  }
  ClipRecord clip;
  clip.clip_id = crypto::hex_lower(crypto::random_array<16>());
  clip.origin_device = own;
  clip.kind = ClipKind::Files;
  clip.files = std::move(announced);
  clip.rel_paths = std::move(rel_paths);
  clip.ts_ms = now;
  // Checked before the install, so a clip too big for peers to pull is neither served nor
  // announced.
  if (auto too_large = clip_body_over_pull_limit(clip)) return fail(clip_error_to_qv(*too_large));
  ServedClip served;
  std::vector<ManifestJob> jobs;
  if (large) {
    // The descriptions were built in the order of the collected files, so one index pairs an id
    // with its path and size.
    for (std::size_t i = 0; i < described.size(); ++i) {
      jobs.push_back(ManifestJob{(*collected)[i].path, described[i].file_id, (*collected)[i].size});
    }
  } else {
    std::vector<ServedFile> files;
    for (std::size_t i = 0; i < described.size(); ++i) files.push_back(ServedFile{described[i], (*collected)[i].path});
    served.files = std::move(files);
  }
  // Must precede both the thread and the announcement: the thread stops at once if the store does
  // not contain the clip, and a peer may fetch as soon as it hears of it. A large clip is
  // installed without files, and fetches wait for them.
  service.served.install(clip.clip_id, std::move(served));
  service.record_clip(clip, true);
  service.last_local.with([&](std::optional<ClipRecord>& l) { l = clip; });
  log::info(kFilePublishLog, "file clip published",
            {{"clip_id", clip.clip_id}, {"files", described.size()}, {"background_manifest", large}});
  if (large) {
    // The thread is detached and gets a weak reference, so a long hash does not delay closing the
    // session.
    std::thread([weak = core.weak_from_this(), id = clip.clip_id, jobs = std::move(jobs)]() mutable {
      run_background_manifest(std::move(weak), std::move(id), std::move(jobs));
    }).detach();
  }
  (void)clipboard_publish_fanout(core, clip);
  const auto& t = service.timings;
  // Housekeeping comes last and its failure is only logged, since the clip is already out.
  auto gc = staging_gc(service.staging_root, now, t.staging_keep_ms, t.staging_max_bytes);
  if (!gc) log::warn(kFilePublishLog, "clipboard staging gc failed", {{"error", gc.error().message}});
  sweep_unreferenced_staging(service.staging_root, now, service.pending_clip_ids(), t.staging_sweep_ms);
  return clip.clip_id;
}

}  // namespace

Result<std::string> publish_file_clip(session::CoreSession& core, const std::vector<std::filesystem::path>& paths) {
  auto& service = core.clipboard().service();
  // A disabled service returns before anything is touched, so this refusal, unlike later failures,
  // leaves the current clip alone.
  if (!service.enabled()) return fail(clip_error_to_qv(ClipError::disabled()));
  auto published = publish_collected_files(core, paths);
  if (!published) {
    // The user has copied something new, so the older clip must not go on being served in its
    // place when the new one fails.
    service.served.take();
    stand_down_local_clip(core, published.error());
  }
  return published;
}

// Clears the remembered local copy and tells listeners why. It does not touch the served store, so
// both callers here take the clip out of it first. The log gets the kind of error only; the full
// text goes into the event.
void stand_down_local_clip(session::CoreSession& core, const QvError& error) {
  auto& service = core.clipboard().service();
  service.last_local.with([](std::optional<ClipRecord>& l) { l.reset(); });
  log::warn(kFilePublishLog, "local copy could not be published — stood down the clip before it",
            {{"kind", kind_name(error.kind)}});
  service.notify(clipboard_events::Failed{"", "clip-publish-failed: " + format_qv_error(error)});
}

}  // namespace qv::clipboard
