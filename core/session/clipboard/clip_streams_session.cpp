/*
 * Fetches the content of an announced clip from the device it came from and lets the shell read it
 * as streams. fetch_pending_clip claims the clip in the service's state, resets what an earlier
 * try left behind, sends a sealed request on a cached or new connection and starts a watchdog. It
 * returns once the request is sent and does not wait for the files. Readers go through the
 * service's stream table, which the fetch prepares before it sends.
 */
#include "core/session/clipboard/clip_streams_session.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/obs/log.h"

#include "core/platform/posix/posix_file_access.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/clipboard/clip_seal.h"
#include "core/services/clipboard/clip_staging.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"

namespace qv::clipboard {

namespace {

// A function-local static is built once, on first use, and lives until the process ends, so the
// returned reference may be kept.
const FileAccessPort& clip_stream_files() {
  static const platform::PosixFileAccess files;
  return files;
}

// Fails the fetch started at `started` when nothing arrived within the stall
// bound: one look 30.5 s on, and for the long bound a second one later.
boost::asio::awaitable<void> watch_clip_fetch(std::weak_ptr<session::CoreSession> weak, std::string clip_id,
                                              std::int64_t started, std::uint64_t stall) {
  const WaitClock* clock = nullptr;
  ClipboardTimings timings;
  if (auto core = weak.lock()) {
    clock = &nearby::core_nearby_host(core)->clock();
    // The timings are copied so that the limits can be read between looks without holding the
    // core.
    timings = core->clipboard().service().timings;
  }
  if (clock == nullptr) co_return;
  const std::uint64_t looks[2] = {timings.watchdog_first_ms, timings.watchdog_second_ms};
  const std::uint64_t limits[2] = {timings.stall_ms, timings.stall_undigested_ms};
  std::uint64_t at = clock->mono_ms();
  for (int i = 0; i < 2; ++i) {
    // The second look is only for clips with the long limit; a clip under the normal one is
    // settled by the first.
    if (i == 1 && stall <= timings.stall_ms) break;
    // The looks add up: the second comes watchdog_second_ms after the first, not after the start.
    at += looks[i];
    auto sleeping = clock->sleep_until(at);
    co_await std::move(sleeping);
    auto core = weak.lock();
    if (!core) co_return;
    const auto now = static_cast<std::int64_t>(core->clock().unix_ms());
    // The sleep follows the monotonic clock but expiry is judged in wall time, which may lag or be
    // set back. With a start of 1,000,000 and a limit of 30,000, due is 1,030,001, and a wall
    // clock showing 1,029,900 is raised to that, just past the limit.
    const std::int64_t due = started + static_cast<std::int64_t>(limits[i]) + 1;
    auto& service = core->clipboard().service();
    run_blocking([&] { service.expire_pending_clips(std::max(now, due)); });
  }
  (void)clip_id;
}

// Whether every file of a staged clip is still where it was staged.
bool all_staged_files_present(const PendingClip& clip) {
  // Needed because all_of is true for an empty range: a clip with three files and none staged
  // would otherwise count as complete.
  if (clip.staged_files.size() < clip.files.size()) return false;
  return std::ranges::all_of(clip.staged_files, [](const auto& entry) {
    // With an error code the check does not throw, and a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    return std::filesystem::is_regular_file(entry.second, ec);
  });
}

// Seals the fetch of `clip_id` under the connection's secret (`secret`, or
// `borrowed` while the connection is not cached yet) and sends it.
boost::asio::awaitable<Status> send_clip_fetch(ClipPeerHost host, std::shared_ptr<ports::ControlTransport> line,
                                               std::shared_ptr<const crypto::SecretBytes> secret, std::string clip_id,
                                               std::string own, const crypto::SecretBytes* borrowed = nullptr) {
  // One of the two must be set, and borrowed wins. It is a plain pointer, so its owner has to keep
  // the secret alive until the coroutine ends.
  const crypto::SecretBytes& key = borrowed != nullptr ? *borrowed : *secret;
  // The sealed body is empty; the request is tied to this clip and this device through the
  // associated data.
  auto sealed = seal_clip_body(key.key(), {}, clip_fetch_aad(clip_id, own));
  if (!sealed) co_return fail(clip_error_to_qv(sealed.error()));
  wires::ControlMessage fetch = wires::ClipboardFetch{clip_id, std::move(sealed->nonce), std::move(sealed->sealed)};
  auto pushing = push_on_wire(host, *line, std::move(fetch));
  co_return co_await std::move(pushing);
}

// The caller must pass the same start time that it wrote into fetch_started_ms, since the limit is
// counted from it.
void start_fetch_watchdog(session::CoreSession& core, const std::string& clip_id, std::int64_t started,
                          std::uint64_t stall) {
  (void)core.runtime()->spawn(watch_clip_fetch(core.weak_from_this(), clip_id, started, stall));
}

}  // namespace

// Success means that the files are already staged, that a fetch is running or held back, or that a
// request has just been sent. It does not mean that the files have arrived.
Status fetch_pending_clip(session::CoreSession& core, std::string_view clip_id) {
  auto& service = core.clipboard().service();
  const auto& t = service.timings;
  const auto no_pending = [&] { return fail(ErrorKind::InvalidArgument, fmt::format("no pending clipboard clip {}", clip_id)); };
  const auto now = static_cast<std::int64_t>(core.clock().unix_ms());
  // Gone becomes an error, Running returns success without sending, and only Fetch goes on to
  // contact the source.
  enum class Step { Gone, Running, Fetch };
  std::string origin;
  std::uint64_t stall = t.stall_ms;
  // A staged clip whose files are all still in place needs no fetch.
  const auto staged = service.state.with([&](const ClipState& s) -> std::optional<PendingClip> {
    // A pending entry takes precedence over a staged one, so the claim below decides.
    if (s.pending.contains(clip_id)) return std::nullopt;
    auto it = s.staged.find(clip_id);
    if (it == s.staged.end()) return std::nullopt;
    return it->second;
  });
  // The disk is checked on a copy, outside the state lock, so slow file access does not hold up
  // other users of the state. The entry may change meanwhile, which is why the next step looks it
  // up again.
  if (staged && all_staged_files_present(*staged)) return {};
  bool restaged = false;
  const Step step = service.state.with([&](ClipState& s) {
    auto it = s.pending.find(clip_id);
    auto st = s.staged.find(clip_id);
    if (it == s.pending.end() && st == s.staged.end()) return Step::Gone;
    const std::int64_t ts = it != s.pending.end() ? it->second.clip_ts_ms : st->second.clip_ts_ms;
    // A clip past its maximum age is removed from both tables, so later calls find it gone as
    // well.
    if (now - ts > static_cast<std::int64_t>(t.max_clip_age_ms)) {
      if (it != s.pending.end()) s.pending.erase(it);
      if (st != s.staged.end()) s.staged.erase(st);
      return Step::Gone;
    }
    if (it == s.pending.end()) {
      // Its staged files went missing: fetched again, from nothing.
      PendingClip back = std::move(st->second);
      s.staged.erase(st);
      back.staged_files.clear();
      back.receiving = false;
      back.fetching = false;
      it = s.pending.insert_or_assign(std::string(clip_id), std::move(back)).first;
      restaged = true;
    }
    PendingClip& p = it->second;
    stall = pending_stall_limit(p, t.stall_ms, t.stall_undigested_ms);
    // A fetch past its limit no longer blocks a new one. With a limit of 30,000 and a start at
    // 100,000, a call at 130,000 is still Running, while one at 130,001 starts over.
    if (p.fetching && now - p.fetch_started_ms <= static_cast<std::int64_t>(stall)) return Step::Running;
    // After two attempts a recent failure holds back the next request until the throttle time has
    // passed; the caller gets success, with nothing sent.
    if (p.attempts >= 2 && p.last_failure && now - *p.last_failure < static_cast<std::int64_t>(t.fetch_retry_throttle_ms)) {
      return Step::Running;
    }
    // Set under the same lock as the checks, so of two simultaneous calls only one sends and the
    // other sees Running.
    p.fetching = true;
    p.fetch_started_ms = now;
    origin = p.origin_device;
    return Step::Fetch;
  });
  if (step == Step::Gone) return no_pending();
  if (step == Step::Running) return {};
  if (restaged) {
    // What is left of the staged files would block their second arrival.
    if (auto dir = clip_staging_dir(service.staging_root, clip_id)) {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    }
  }
  service.streams.change([&](ClipStreamTable::Entries& entries, std::uint64_t&) {
    auto it = entries.find(clip_id);
    if (it == entries.end()) return;
    const bool all_complete =
        std::ranges::all_of(it->second.parts, [](const ClipStreamPart& part) { return part.complete; });
    // Complete parts refer to the staged copy that is being fetched again, so their path, byte
    // count and flag start from nothing.
    if (restaged && all_complete) {
      for (auto& part : it->second.parts) {
        part.local_path.reset();
        part.bytes = 0;
        part.complete = false;
      }
    }
    it->second.failure.reset();
  });
  std::optional<ClipPushTarget> target;
  for (auto& candidate : current_clip_push_targets(core)) {
    if (candidate.device_id == origin) target = std::move(candidate);
  }
  // Covers both a source without a LAN address and one that could not be contacted. The caller
  // sees NoLanPath in either case; the underlying send error is only logged.
  const auto unreachable = [&] {
    service.mark_clip_source_unreachable(clip_id, now);
    return fail(clip_error_to_qv(ClipError::no_lan_path()));
  };
  if (!target) return unreachable();
  auto creds = nearby::core_nearby_host(core.shared_from_this())->local_kex_credentials();
  if (!creds) return std::unexpected(std::move(creds.error()));
  const std::string own = creds->device_id;
  const std::string id(clip_id);
  auto host = clip_peer_host(core);
  Status sent = fail(ErrorKind::PeerNotReachable, "no clipboard connection to the source");
  // A cached line may have been closed by the other end. A failed send drops the entry and falls
  // through to a fresh dial, so a stale connection costs one try and not the fetch.
  if (auto cached = service.wire_cache.fresh(origin, host.clock->mono_ms(), t.wire_cache_ms)) {
    sent = core.runtime()->block_on(send_clip_fetch(host, cached->line, cached->kex_secret, id, own));
    if (sent) {
      log::debug("qv::svc::clipboard", "clipboard fetch sent on a cached connection", {{"peer", origin.substr(0, 16)}});
    } else {
      service.wire_cache.drop(origin);
    }
  }
  if (!sent) {
    sent = dial_clip_wire(core, *target, [&](ClipWire& wire) {
      // The secret is lent by pointer because dial_clip_wire moves it into a shared one only after
      // this exchange succeeds; the wire outlives the call.
      return send_clip_fetch(host, wire.line, std::shared_ptr<const crypto::SecretBytes>(), id, own, &wire.kex_secret);
    });
  }
  if (!sent) {
    log::info("qv::svc::clipboard", "clipboard fetch could not reach the source",
              {{"peer", origin.substr(0, 16)}, {"error", format_qv_error(sent.error())}});
    return unreachable();
  }
  // The time passed on was taken at the start of the call, so time spent dialing counts towards
  // the limit.
  start_fetch_watchdog(core, id, now, stall);
  return {};
}

Result<std::vector<ClipStreamFile>> open_clip_stream(session::CoreSession& core, std::string_view clip_id) {
  auto files = core.clipboard().service().streams.open(clip_id);
  if (!files) return fail(clip_error_to_qv(files.error()));
  return std::move(*files);
}

Result<std::size_t> read_clip_stream(session::CoreSession& core, std::string_view clip_id,
                                     std::string_view staging_name, std::uint64_t offset,
                                     std::span<std::uint8_t> out) {
  auto& service = core.clipboard().service();
  // The same two limits that the watchdog uses, so a reader and the watchdog judge a stalled fetch
  // by equal bounds.
  const ClipStreamBounds bounds{service.timings.stall_ms, service.timings.stall_undigested_ms};
  auto n = service.streams.read(clip_id, staging_name, offset, out, core.clock(), clip_stream_files(), bounds);
  if (!n) return fail(clip_error_to_qv(n.error()));
  return *n;
}

}  // namespace qv::clipboard
