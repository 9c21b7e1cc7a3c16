/*
 * Builds what a timed send between two side processes needs, runs it and gathers its figures.
 * Devices provisions the two data folders on first use, and send_once puts a fresh history in both
 * before each core send. It then starts the receiver, reads its two ports, hands them to the
 * sender and merges both RESULT lines into one SendFigures. The history text and the Devices
 * object are shared by the whole process, while the other files live in folders the caller names.
 */
#include "bench/e2e_road.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "bench/side_process.h"
#include "core/session/transfer_history_record.h"
#include "core/transfer/prepare_limits.h"
#include "core/transfer/sealed_block_frame.h"

namespace qv::bench {

namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A failed statvfs reads as a full disk, so a caller that checks for room skips its work. The cast
// comes before the product so that it is computed in 64 bits.
std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs v {};
  if (::statvfs(p.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

bool write_source(const fs::path& p, std::uint64_t size) {
  std::vector<std::uint8_t> block(transfer::kDefaultBlockSize);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 17);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::uint64_t at = 0, i = 0; ok && at < size; at += block.size(), ++i) {
    // Only the first eight bytes change from block to block, so filling a block costs almost
    // nothing inside the write loop. A 256 MiB file in 4 MiB blocks carries the indices 0 to 63.
    std::memcpy(block.data(), &i, sizeof i);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    // A short write counts as a failure and is not resumed; the loop then stops.
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
  }
  // close comes first in the condition so that the descriptor is released even after a failed
  // write, and an error it reports also fails the file.
  return ::close(fd) == 0 && ok;
}

void write_small_files(const fs::path& dir, const fs::path& list, int count) {
  fs::create_directories(dir);
  std::ofstream out(list);
  std::vector<char> page(4096);
  for (int i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < page.size(); ++k) page[k] = static_cast<char>(k * 7 + i);
    const auto p = dir / fmt::format("f{:05}.bin", i);
    // The temporary stream closes at the end of this statement, so the file's data has left the
    // stream's buffer before its path goes into the list.
    std::ofstream(p, std::ios::binary).write(page.data(), static_cast<std::streamsize>(page.size()));
    out << p.string() << "\n";
  }
}

double synced_small_files_per_s(const fs::path& dir, int count) {
  fs::create_directories(dir);
  const std::vector<char> page(4096, 0x42);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const auto p = dir / fmt::format("sync-{}.bin", i);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return -1;
  }
  const double s = seconds_since(t0);
  // Runs after the clock is read, so the removal is not in the rate. It takes the whole folder, so
  // `dir` must hold nothing worth keeping.
  fs::remove_all(dir);
  return count / s;
}

// A history a device has built up over months of use: one record per
// transfer of one photo, alternating directions, all completed, the newest
// last. Encoded once; every road send starts from it.
const std::string& long_history_text() {
  static const std::string text = [] {
    std::vector<session::TransferHistoryRecord> records;
    records.reserve(kSeededHistoryRecords);
    const std::int64_t first = 1'760'000'000;
    for (std::size_t i = 0; i < kSeededHistoryRecords; ++i) {
      session::TransferHistoryRecord r;
      // The first group alone makes the id unique. For the last record, 9,999, the product is
      // about 2.65e13, which still fits the twelve hex digits of the last group.
      r.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i * 2654435761u);
      r.peer_device_id = fmt::format("{:064x}", i % 7 + 1);
      r.peer_display_name = fmt::format("Device {}", i % 7 + 1);
      r.direction = i % 2 == 0 ? session::HistoryDirection::Send : session::HistoryDirection::Recv;
      // Sizes run from 2,000,000 to 4,999,999 bytes: record 1 gets 2,007,919, and record 400 wraps
      // round to 2,167,600.
      const std::uint64_t size = 2'000'000 + (i * 7919) % 3'000'000;
      session::TransferHistoryFile file{fmt::format("IMG_{:05}.jpg", i), size, size, std::nullopt};
      if (r.direction == session::HistoryDirection::Recv) file.saved_path = fmt::format("/home/user/Downloads/IMG_{:05}.jpg", i);
      r.files.push_back(std::move(file));
      r.total_bytes = size;
      // Starts lie 600 s apart and each transfer lasts 3 s, so records never overlap and their
      // order in the vector is their order in time.
      r.started_at = first + static_cast<std::int64_t>(i) * 600;
      r.ended_at = r.started_at + 3;
      r.path_class = "lan-direct";
      records.push_back(std::move(r));
    }
    return session::encode_transfer_history(records);
  }();
  return text;
}

bool seed_long_history(const fs::path& data_dir) {
  std::ofstream out(data_dir / session::kTransferHistoryFile, std::ios::binary | std::ios::trunc);
  out << long_history_text();
  // The flush pushes buffered bytes out before the state is tested; without it a write error could
  // surface only in the destructor, after true was returned.
  return static_cast<bool>(out.flush());
}

const Devices& Devices::once() {
  static const Devices devices;
  return devices;
}

Devices::~Devices() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Devices::Devices() {
  fs::create_directories(QV_BENCH_TMP);
  std::string tmpl = (fs::path(QV_BENCH_TMP) / "e2e-devices-XXXXXX").string();
  // mkdtemp writes the chosen name into the string itself. On failure dir_ stays empty and ok_
  // false, which the destructor and send_once both check.
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  ok_ = Side({e2e_side_program(), "provision", receiver(), "bench receiver"}).wait() &&
        Side({e2e_side_program(), "join", receiver(), sender(), "bench sender"}).wait();
}

SendFigures send_once(const Leg& leg, const fs::path& work, const fs::path& list, std::size_t files, Road road) {
  SendFigures f;
  const auto download = work / "download";
  const auto scratch = work / "scratch";
  const auto data = work / "sender-data";
  fs::remove_all(download);
  fs::remove_all(data);
  fs::create_directories(download);
  fs::create_directories(scratch);
  fs::create_directories(data);
  // Rounds up: 10,000 files at 4,096 a session give 14,095 / 4,096 = 3. The scripted receiver
  // serves exactly this many sessions before it ends, so the count must match how the sender
  // splits the list.
  const std::size_t sessions = (files + transfer::kMaxPrepareFiles - 1) / transfer::kMaxPrepareFiles;
  const Devices& devices = Devices::once();
  if (road == Road::Core && !devices.ok()) {
    f.why = "the two data folders could not be provisioned";
    return f;
  }
  if (road == Road::Core && !(seed_long_history(devices.receiver()) && seed_long_history(devices.sender()))) {
    f.why = "the transfer history could not be written into the data folders";
    return f;
  }
  const std::string side = e2e_side_program().string();
  // The core's receiver stages its partial files in the system's temporary
  // folder: beside the download folder, on the file system the case names,
  // as the scripted receiver's scratch is. Left at /tmp, a tmpfs case would
  // write, sync and copy every file through the disk.
  const std::string staging = "TMPDIR=" + scratch.string();
  Side rx(with(leg.receiver_prefix,
               road == Road::Core
                   ? std::vector<std::string>{"env", staging, side, "road-receive", devices.receiver(), download,
                                              leg.receiver_ip}
                   : std::vector<std::string>{side, "session-receive", leg.receiver_ip, scratch, download,
                                              std::to_string(sessions)}),
          work / "receiver.err");
  // The receiver prints READY once its ports are bound, control port first and data port second,
  // so the sender is never started against an address that is not yet listening.
  auto ready = rx.line("READY");
  if (!ready || ready->size() != 2) {
    rx.wait();
    f.why = "the receiving side did not start: " + last_error(work / "receiver.err");
    return f;
  }
  const auto spawned = std::chrono::steady_clock::now();
  Side tx(with(leg.sender_prefix, road == Road::Core
                                      ? std::vector<std::string>{side, "road-send", devices.sender(), leg.receiver_ip,
                                                                 (*ready)[0], (*ready)[1], list}
                                      : std::vector<std::string>{side, "session-send", leg.receiver_ip, (*ready)[0],
                                                                 (*ready)[1], data, list}),
          work / "sender.err");
  auto sent = tx.result();
  const bool tx_ok = tx.wait();
  f.wall = seconds_since(spawned);
  // The core's receiver runs until its input closes; the scripted one ends
  // after its sessions.
  rx.close_input();
  // Must follow close_input: the core's receiver prints its RESULT only after its input ends.
  auto got = rx.result();
  const bool rx_ok = rx.wait();
  const bool all_verified = number(got, "files") == static_cast<double>(files);
  // Clean exits are not enough: the sender must also have reported a result, and the receiver's
  // verified count must equal `files`.
  f.ok = tx_ok && rx_ok && !sent.empty() && all_verified;
  if (!f.ok) {
    f.why = fmt::format("the send failed (sender {}, receiver {}, {} of {} files verified){}{}",
                        tx_ok ? "ok" : "failed", rx_ok ? "ok" : "failed", number(got, "files"), files,
                        tx_ok ? "" : "; the sender: " + last_error(work / "sender.err"),
                        rx_ok ? "" : "; the receiver: " + last_error(work / "receiver.err"));
  }
  f.secs = number(sent, "secs");
  f.open = number(sent, "open");
  // Clamped first because converting a negative double to an unsigned type is undefined.
  f.sessions = static_cast<std::size_t>(std::max(0.0, number(sent, "sessions")));
  f.sender_cpu = number(sent, "cpu");
  f.receiver_cpu = number(got, "cpu");
  // Each side's own figure; the rusage of a spawned child also counts this
  // process's peak at the spawn.
  f.sender_rss = number(sent, "rss");
  f.receiver_rss = number(got, "rss");
  f.sender_busiest = sent["busiest"];
  f.receiver_busiest = got["busiest"];
  fs::remove_all(download);
  return f;
}

}  // namespace qv::bench
