// The core's road between two side processes, as the throughput benches run
// it (bench/e2e_bench.cpp, bench/peers_bench.cpp): two data folders of one
// account provisioned once per run, the receiving side started and READY
// before the sending side is spawned, each in a process of its own
// (bench/e2e_side.cpp); the source files they move; and the disk's own rate
// of synced small files the receiver is held against. Everything here blocks
// its caller and is for one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::bench {

// Where each side runs: the argv prefix that puts it there, and the address
// the receiving side binds.
struct Leg {
  std::string name;
  std::vector<std::string> sender_prefix;
  std::vector<std::string> receiver_prefix;
  std::string receiver_ip;
  // Whether the small files also go by the session functions alone (one leg
  // of the end-to-end bench is enough to show what the road adds).
  bool with_sessions_alone = false;
};

double seconds_since(std::chrono::steady_clock::time_point t0);

// Free bytes for an unprivileged writer of the file system holding `p`; 0
// when it cannot be read.
std::uint64_t free_bytes(const std::filesystem::path& p);

// A file of `size` bytes whose blocks differ (each starts with its index),
// written in blocks. False when it could not be written whole.
bool write_source(const std::filesystem::path& p, std::uint64_t size);

// `count` files of 4 KiB in `dir` (made), each of its own bytes, and `list`
// naming them one a line, as road-send reads it.
void write_small_files(const std::filesystem::path& dir, const std::filesystem::path& list, int count);

// `count` files of 4 KiB written and synced one after another into `dir`
// (made and removed here): the best the disk does for a receiver that syncs
// each file. -1 when a write or sync failed.
double synced_small_files_per_s(const std::filesystem::path& dir, int count);

// Every road send starts with a transfer history of this many records on
// disk in each data folder (written over what the sends before left), so
// each side opens the history a long-used device holds.
inline constexpr std::size_t kSeededHistoryRecords = 10'000;

// Two data folders of one account, provisioned once per run with the test
// programs' own provisioning (the receiver's first, the sender joining it),
// removed when the process ends.
class Devices {
 public:
  static const Devices& once();
  ~Devices();
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  bool ok() const { return ok_; }
  std::filesystem::path receiver() const { return dir_ / "receiver"; }
  std::filesystem::path sender() const { return dir_ / "sender"; }

 private:
  Devices();

  std::filesystem::path dir_;
  bool ok_ = false;
};

// Which receiver and sender a send runs: the core's road between the two
// data folders, or the session functions alone against a scripted control line.
enum class Road { Core, SessionsAlone };

struct SendFigures {
  bool ok = false;
  // secs: the transfers as the sender timed them (from each start to its last
  // verification); open: opening the sessions; wall: from spawning the
  // sending side to its exit (describing, opening, transferring, the
  // receiver's last verification).
  double secs = 0, open = 0, wall = 0, sender_cpu = 0, receiver_cpu = 0, sender_rss = 0, receiver_rss = 0;
  std::size_t sessions = 0;
  // Each side's thread that used the most CPU over its whole run, as
  // "<name>:<seconds>" (bench/e2e_side_streams.h); empty when not told.
  std::string sender_busiest, receiver_busiest;
  std::string why;  // when not ok
};

// One send of the `files` files listed in `list` from the leg's sender to its
// receiver, each data folder holding the seeded history; the download folder
// and each side's standard error live in `work` (the download folder is
// removed after). ok only when both sides ended well and the receiver
// verified every file.
SendFigures send_once(const Leg& leg, const std::filesystem::path& work, const std::filesystem::path& list,
                      std::size_t files, Road road);

}  // namespace qv::bench
