// This program's road beside what people move files with today, on the same
// bytes between the same two ends: scp and rsync (with and without --fsync),
// all with the cipher aes128-gcm@openssh.com, over an OpenSSH server of the
// bench's own; the project's bare TLS stream (LanTlsStream with large
// buffers) and plain TCP of the same bytes; for small files, the disk's own
// rate of 4 KiB files written and synced one after another, and for one file,
// dd's copy of it to the target synced once at its end. One 4 GiB
// file and 10,000 files of 4 KiB; source and target on the disk (under the
// build folder's tmp) and in memory (/dev/shm, when it has room); on loopback
// and between two network namespaces joined by a veth pair (when namespaces
// can be made; the receiving side, sshd included, in the second).
//
// "This program" is timed from spawning its sending side (road-send, with the
// receiver already READY) to that side's exit: describing the files, opening
// each session, the transfer and the receiver's last verification, all in.
// scp and rsync are timed from their spawn to their exit, and their target is
// checked for every file and byte; the bare streams from their first byte to
// their last at the receiving end. Rounds interleave (round 1 of every row,
// then round 2, ...) and each cell is the median of its 3 rounds. It prints
// one table per case, each rate with its ratio to this program's, the
// machine and the load average at its start and end.
//
// The SSH server never is the system's: sshd runs as this user in the
// foreground from a configuration of its own (bench/ssh_server.h), with its own
// host key and one authorized client key, on a free port of the leg's
// receiving address, and is stopped by its process id at the end. A missing
// tool skips its rows with a line naming the packages `make bench-peers-deps`
// installs. `make bench-peers` runs this alone; `make bench` leaves it out.
// BM_PeersSmallFiles runs the 10,000-file table alone (a quarter of the
// whole run): qv_bench --benchmark_filter='^BM_PeersSmallFiles'; BM_PeersOneFile the
// 4 GiB table alone. BM_PeersOneFileOnDisk
// runs only this program, scp and dd with one 4 GiB file on the disk, on both
// networks, to weigh a change to the disk's path in a few minutes.
#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bare_tls_reference.h"
#include "bench/e2e_road.h"
#include "bench/side_process.h"
#include "bench/ssh_server.h"
#include "testing/netns_pair.h"
#include "bench/median.h"

namespace qv::bench_peers {

namespace fs = std::filesystem;
using bench::Leg;

constexpr const char* kCipher = "aes128-gcm@openssh.com";
// Each cell is the median of this many rounds.
constexpr int kRounds = 3;

// What this machine is and how busy it is, for the figures' heading.
std::string machine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
  std::string model = "unknown CPU";
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("model name")) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  ::uname(&u);
  return fmt::format("nproc {}, {}, {} {}", cpus, model, u.sysname, u.release);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// Memory the kernel could hand out now, which is what a tmpfs file takes.
std::uint64_t memory_available() {
  std::ifstream in("/proc/meminfo");
  for (std::string key; in >> key;) {
    std::uint64_t kib = 0;
    in >> kib;
    if (key == "MemAvailable:") return kib * 1024;
    in.ignore(256, '\n');
  }
  return 0;
}

// Writes back what is dirty on the file system holding `dir`, so the
// write-back of one row's target does not fall into the next row's time.
void settle(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

enum class Row { Road, Scp, Rsync, RsyncFsync, Tls, Tcp, DiskSync, DdFsync };

std::string label(Row r) {
  switch (r) {
    case Row::Road:
      return "this program, sender start to exit";
    case Row::Scp:
      return fmt::format("scp -c {}", kCipher);
    case Row::Rsync:
      return fmt::format("rsync -a -e \"ssh -c {}\"", kCipher);
    case Row::RsyncFsync:
      return fmt::format("rsync -a --fsync -e \"ssh -c {}\"", kCipher);
    case Row::Tls:
      return "a bare TLS 1.3 stream (LanTlsStream)";
    case Row::Tcp:
      return "plain TCP";
    case Row::DiskSync:
      return "the disk's serial write-and-sync of 4 KiB files";
    case Row::DdFsync:
      return "dd of the same file to the target, bs=1M conv=fsync";
  }
  return "";
}

struct Case {
  std::string title;  // the table's first heading
  std::string short_name;
  std::uint64_t file_size = 0;
  int files = 0;
  std::vector<Row> rows;
  std::uint64_t bytes() const { return file_size * static_cast<std::uint64_t>(files); }
  // MB/s for one file, files/s for many.
  double rate(double secs) const {
    return files == 1 ? static_cast<double>(bytes()) / 1e6 / secs : static_cast<double>(files) / secs;
  }
  double rate_of_stream(double mb_per_s) const {
    return files == 1 ? mb_per_s : mb_per_s * 1e6 / static_cast<double>(file_size);
  }
};

// Where source and target live; `why` empty when it can be used.
struct Location {
  std::string name;  // "disk", "tmpfs"
  fs::path dir;
  std::string why;
};

// Where the two ends run; `why` empty when it can be used.
struct Network {
  std::string name;  // "loopback", "veth"
  std::vector<std::string> sender_prefix, receiver_prefix;
  std::string receiver_ip, sender_ip;
  const qv::testing::NetnsHost* receiver_host = nullptr;  // none: this namespace
  std::string why;
  std::string ssh_host;  // the client configuration's Host for this network's sshd
  std::string ssh_why;   // when it has none
};

struct Column {
  const Network* net;
  const Location* loc;
  std::string heading() const { return net->name + ", " + loc->name; }
};

struct Cell {
  std::vector<double> rates;
  std::vector<std::string> failures;
  std::string skipped;
};

// One run of one row; a rate, or why there is none.
struct Outcome {
  double rate = -1;
  std::string why;
};

// The bytes and regular files under `dir`.
// GiB in the case's bytes, inverted: a figure of the whole case times this is per GiB.
double gib_per(const Case& c) { return static_cast<double>(1ull << 30) / static_cast<double>(c.bytes()); }

std::pair<std::uint64_t, std::size_t> tree_size(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      bytes += it->file_size(ec);
      ++files;
    }
  }
  return {bytes, files};
}

class PeersRun {
 public:
  PeersRun(const bench::SshTools& tools, bench::SshKit* ssh) : tools_(tools), ssh_(ssh) {}

  // Every round of `c` over `columns`, then its table as text.
  std::string run(const Case& c, const std::vector<Column>& columns, const std::vector<Location*>& locations) {
    std::map<std::pair<Row, std::size_t>, Cell> cells;
    std::vector<std::string> notes;
    std::vector<bool> usable(columns.size(), true);
    std::set<const Location*> ready;
    for (Location* loc : locations) {
      if (!loc->why.empty()) continue;
      const std::string why = make_sources(c, *loc);
      if (why.empty())
        ready.insert(loc);
      else
        notes.push_back(fmt::format("{}: {}", loc->name, why));
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const Column& col = columns[k];
      std::string why = !col.net->why.empty() ? col.net->why : col.loc->why;
      if (why.empty() && !ready.contains(col.loc)) why = "no sources";
      if (!why.empty()) {
        usable[k] = false;
        for (Row r : c.rows) cells[{r, k}].skipped = "skipped";
        if (std::find(notes.begin(), notes.end(), fmt::format("{}: skipped, {}", col.heading(), why)) == notes.end())
          notes.push_back(fmt::format("{}: skipped, {}", col.heading(), why));
      }
    }
    for (int round = 1; round <= kRounds; ++round) {
      for (std::size_t k = 0; k < columns.size(); ++k) {
        if (!usable[k]) continue;
        for (Row r : c.rows) {
          Cell& cell = cells[{r, k}];
          if (const auto skip = skip_text(r, *columns[k].net); !skip.empty()) {
            cell.skipped = skip;
            continue;
          }
          const Outcome o = run_row(r, c, columns[k]);
          if (o.rate > 0)
            cell.rates.push_back(o.rate);
          else
            cell.failures.push_back(fmt::format("round {}: {}", round, o.why));
          std::printf("peers round %d/%d, %s, %s: %s: %s\n", round, kRounds, c.short_name.c_str(),
                      columns[k].heading().c_str(), label(r).c_str(),
                      o.rate > 0 ? fmt::format("{:.0f}", o.rate).c_str() : ("failed: " + o.why).c_str());
          std::fflush(stdout);
        }
      }
    }
    for (Location* loc : locations) {
      std::error_code ec;
      fs::remove_all(loc->dir / "source", ec);
    }
    return table(c, columns, cells, notes);
  }

 private:
  // The case's files under the location's source folder; "" when made.
  std::string make_sources(const Case& c, const Location& loc) {
    const auto src = loc.dir / "source";
    std::error_code ec;
    fs::remove_all(src, ec);
    fs::create_directories(src, ec);
    // The sources, and the target once (a send's partial files become its
    // target), and room for the file system's own blocks.
    const std::uint64_t need = 2 * c.bytes() + (1ull << 30);
    const std::uint64_t have =
        loc.name == "tmpfs" ? std::min(bench::free_bytes(loc.dir), memory_available()) : bench::free_bytes(loc.dir);
    if (have < need) {
      return fmt::format("skipped, {:.1f} GiB free and {} needs {:.1f} GiB", static_cast<double>(have) / (1ull << 30),
                         c.short_name, static_cast<double>(need) / (1ull << 30));
    }
    if (c.files == 1) {
      if (!bench::write_source(src / "one.bin", c.file_size)) return "could not write the source file";
      std::ofstream(src / "list.txt") << (src / "one.bin").string() << "\n";
    } else {
      bench::write_small_files(src / "small", src / "list.txt", c.files);
    }
    settle(loc.dir);
    return "";
  }

  // Why row `r` cannot run on `net` at all ("" when it can).
  std::string skip_text(Row r, const Network& net) const {
    if (r != Row::Scp && r != Row::Rsync && r != Row::RsyncFsync) return "";
    const std::string missing = tools_.missing(r != Row::Scp);
    if (!missing.empty()) return "skipped: " + missing;
    if (net.ssh_host.empty()) return "skipped: " + net.ssh_why;
    return "";
  }

  Outcome run_row(Row r, const Case& c, const Column& col) {
    const fs::path& work = col.loc->dir;
    const fs::path target = work / "target";
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target, ec);
    settle(work);
    Outcome o = run_row_in(r, c, col, target);
    fs::remove_all(target, ec);
    return o;
  }

  Outcome run_row_in(Row r, const Case& c, const Column& col, const fs::path& target) {
    const fs::path& work = col.loc->dir;
    const fs::path src = work / "source";
    const fs::path what = c.files == 1 ? src / "one.bin" : src / "small";
    const Network& net = *col.net;
    // The receiver's partial files beside its target, on the same file system.
    Leg leg{net.name, net.sender_prefix, bench::with(net.receiver_prefix, {"/usr/bin/env", "TMPDIR=" + work.string()}),
            net.receiver_ip};
    const bench::TlsEnds ends{net.sender_prefix, net.receiver_prefix, net.receiver_ip};
    switch (r) {
      case Row::Road: {
        const auto f =
            bench::send_once(leg, work, src / "list.txt", static_cast<std::size_t>(c.files), bench::Road::Core);
        if (!f.ok) return {-1, f.why};
        // Where the time went: before the sessions (describing the files),
        // opening them, and the transfers to the last verification.
        std::printf(
            "  this program on %s: %.2f s in all, %.2f before the sessions, %.2f opening, %.2f sending; peak memory "
            "%.1f MiB sending, %.1f MiB receiving; the transfer alone %.0f MB/s; CPU per GiB %.2f s sending, %.2f s "
            "receiving\n",
            col.heading().c_str(), f.wall, f.wall - f.open - f.secs, f.open, f.secs, f.sender_rss, f.receiver_rss,
            f.secs > 0 ? static_cast<double>(c.bytes()) / 1e6 / f.secs : 0.0, f.sender_cpu * gib_per(c),
            f.receiver_cpu * gib_per(c));
        return {c.rate(f.wall), ""};
      }
      case Row::Scp:
        return tool(c, work, target,
                    bench::with(net.sender_prefix,
                                {tools_.scp, "-F", ssh_->client_config().string(), "-S", tools_.ssh, "-c", kCipher,
                                 "-q", "-r", what.string(), net.ssh_host + ":" + target.string() + "/"}));
      case Row::Rsync:
      case Row::RsyncFsync: {
        std::vector<std::string> argv{tools_.rsync, "-a"};
        if (r == Row::RsyncFsync) argv.push_back("--fsync");
        argv.insert(argv.end(),
                    {"-e", fmt::format("{} -F '{}' -c {}", tools_.ssh, ssh_->client_config().string(), kCipher),
                     what.string(), net.ssh_host + ":" + target.string() + "/"});
        return tool(c, work, target, bench::with(net.sender_prefix, argv));
      }
      case Row::Tls:
      case Row::Tcp: {
        const auto f =
            r == Row::Tls ? bench::lan_tls_stream(ends, c.bytes(), work) : bench::plain_tcp(ends, c.bytes(), work);
        if (f.mb_per_s <= 0) return {-1, f.why};
        if (r == Row::Tls && f.version != "TLSv1.3") return {-1, "negotiated " + f.version};
        if (r == Row::Tls) {
          std::printf("  the bare TLS stream on %s: CPU per GiB %.2f s sending, %.2f s receiving\n",
                      col.heading().c_str(), f.source_cpu * gib_per(c), f.sink_cpu * gib_per(c));
        }
        return {c.rate_of_stream(f.mb_per_s), ""};
      }
      case Row::DdFsync:
        // What the target's file system takes at its best: the same bytes
        // copied in large blocks and synced once at the end.
        return tool(c, work, target,
                    {"dd", "if=" + what.string(), "of=" + (target / "one.bin").string(), "bs=1M", "conv=fsync",
                     "status=none"});
      case Row::DiskSync: {
        const double per_s = bench::synced_small_files_per_s(target / "sync", c.files);
        if (per_s <= 0) return {-1, "a write or sync failed"};
        return {per_s, ""};
      }
    }
    return {-1, "unknown row"};
  }

  // One run of scp or rsync, from its spawn to its exit; a rate only when
  // its target holds every file and byte.
  Outcome tool(const Case& c, const fs::path& work, const fs::path& target, const std::vector<std::string>& argv) {
    const auto errors = work / "tool.err";
    const auto t0 = std::chrono::steady_clock::now();
    bench::Side side(argv, errors);
    const bool ok = side.wait();
    const double secs = bench::seconds_since(t0);
    if (!ok) return {-1, "exited with a failure: " + bench::last_error(errors)};
    const auto [bytes, files] = tree_size(target);
    if (bytes != c.bytes() || files != static_cast<std::size_t>(c.files))
      return {-1, fmt::format("the target holds {} files of {} bytes, not {} of {}", files, bytes, c.files, c.bytes())};
    std::error_code ec;
    fs::remove(errors, ec);
    return {c.rate(secs), ""};
  }

  std::string table(const Case& c, const std::vector<Column>& columns,
                    std::map<std::pair<Row, std::size_t>, Cell>& cells, std::vector<std::string>& notes) const {
    std::vector<std::vector<std::string>> lines;
    lines.push_back({c.title});
    for (const auto& col : columns) lines.back().push_back(col.heading());
    for (Row r : c.rows) {
      lines.push_back({label(r)});
      for (std::size_t k = 0; k < columns.size(); ++k) {
        const Cell& cell = cells[{r, k}];
        const Cell& road = cells[{Row::Road, k}];
        std::string text;
        if (!cell.skipped.empty() && cell.rates.empty()) {
          // A row skipped for a missing tool says why once, in its first cell.
          const bool said = k > 0 && cells[{r, k - 1}].skipped == cell.skipped;
          text = said && cell.skipped != "skipped" ? "skipped" : cell.skipped;
        } else if (cell.rates.empty()) {
          text = "failed";
        } else {
          const double m = qv::bench::median_of(cell.rates);
          text = fmt::format("{:.0f}", m);
          if (r != Row::Road && !road.rates.empty()) text += fmt::format(" ({:.2f})", m / qv::bench::median_of(road.rates));
          if (!cell.failures.empty())
            text += fmt::format(", {} of {} rounds", cell.rates.size(), cell.rates.size() + cell.failures.size());
        }
        lines.back().push_back(text);
        for (const auto& f : cell.failures)
          notes.push_back(fmt::format("{}, {}: {}", label(r), columns[k].heading(), f));
      }
    }
    std::vector<std::size_t> width(lines.front().size(), 0);
    for (const auto& l : lines)
      for (std::size_t i = 0; i < l.size(); ++i) width[i] = std::max(width[i], l[i].size());
    std::string out;
    auto add = [&](const std::vector<std::string>& l) {
      out += "|";
      for (std::size_t i = 0; i < l.size(); ++i) out += fmt::format(" {:<{}} |", l[i], width[i]);
      out += "\n";
    };
    add(lines.front());
    std::vector<std::string> rule;
    for (std::size_t w : width) rule.push_back(std::string(w, '-'));
    add(rule);
    for (std::size_t i = 1; i < lines.size(); ++i) add(lines[i]);
    for (const auto& n : notes) out += "- " + n + "\n";
    return out;
  }

  const bench::SshTools& tools_;
  bench::SshKit* ssh_;
};

// Which part of the tables a run makes.
enum class Scope { All, SmallFiles, OneFile, OneFileOnDisk };

void run_peers(Scope scope) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string load_at_start = load_average();

  Location disk{"disk", fs::path(QV_BENCH_TMP) / fmt::format("peers-{}", ::getpid()), ""};
  Location tmpfs{"tmpfs", fs::path("/dev/shm") / fmt::format("qv-peers-{}", ::getpid()), ""};
  for (Location* loc : {&disk, &tmpfs}) {
    std::error_code ec;
    fs::create_directories(loc->dir, ec);
    if (ec) loc->why = "no folder " + loc->dir.string() + ": " + ec.message();
  }

  Network loopback{"loopback", {}, {}, "127.0.0.1", "127.0.0.1"};
  Network veth{"veth"};
  auto pair = qv::testing::NetnsPair::create();
  if (pair) {
    veth.sender_prefix = qv::testing::NetnsPair::in_ns((*pair)->a(), {});
    veth.receiver_prefix = qv::testing::NetnsPair::in_ns((*pair)->b(), {});
    veth.receiver_ip = (*pair)->b().ipv4;
    veth.sender_ip = (*pair)->a().ipv4;
    veth.receiver_host = &(*pair)->b();
  } else {
    veth.why = pair.error();
  }

  // The servers stop before the namespaces they run in go.
  const bench::SshTools tools = bench::SshTools::find();
  std::unique_ptr<bench::SshKit> ssh;
  if (const auto missing = tools.missing(false); !missing.empty()) {
    for (Network* n : {&loopback, &veth}) n->ssh_why = missing;
  } else {
    std::vector<std::string> clients;
    for (Network* n : {&loopback, &veth})
      if (n->why.empty()) clients.push_back(n->sender_ip);
    auto made = bench::SshKit::make(tools, disk.dir / "ssh", clients);
    if (!made) {
      for (Network* n : {&loopback, &veth}) n->ssh_why = made.error();
    } else {
      ssh = std::move(*made);
      for (Network* n : {&loopback, &veth}) {
        if (!n->why.empty()) continue;
        auto host = ssh->serve(n->name, n->receiver_prefix, n->receiver_ip, n->receiver_host, n->sender_prefix);
        if (host)
          n->ssh_host = *host;
        else
          n->ssh_why = "the bench's sshd on " + n->name + " did not start: " + host.error();
      }
    }
  }

  const bool disk_only = scope == Scope::OneFileOnDisk;
  const std::vector<Column> columns =
      disk_only ? std::vector<Column>{{&loopback, &disk}, {&veth, &disk}}
                : std::vector<Column>{{&loopback, &disk}, {&loopback, &tmpfs}, {&veth, &disk}, {&veth, &tmpfs}};
  const std::vector<Row> streams = disk_only ? std::vector<Row>{Row::Road, Row::Scp}
                                             : std::vector<Row>{Row::Road, Row::Scp, Row::Rsync, Row::RsyncFsync,
                                                                Row::Tls, Row::Tcp};
  std::vector<Row> small_rows = streams;
  small_rows.push_back(Row::DiskSync);
  std::vector<Row> one_file_rows = streams;
  one_file_rows.push_back(Row::DdFsync);
  const std::vector<Case> cases{
      {"one 4 GiB file, MB/s", "one 4 GiB file", 4ull << 30, 1, one_file_rows},
      {"10,000 files of 4 KiB, files/s", "10,000 files of 4 KiB", 4096, 10'000, small_rows},
  };

  PeersRun run(tools, ssh.get());
  std::vector<std::string> tables;
  for (const Case& c : cases) {
    if (scope == Scope::SmallFiles && c.files == 1) continue;
    if (scope == Scope::OneFile && c.files != 1) continue;
    if (disk_only && c.files != 1) continue;
    tables.push_back(run.run(c, columns, disk_only ? std::vector<Location*>{&disk} : std::vector<Location*>{&disk, &tmpfs}));
  }
  ssh.reset();

  std::printf(
      "\nThis program beside scp, rsync, a bare TLS stream and plain TCP: medians of %d interleaved rounds, "
      "each ratio to this program's rate\n",
      kRounds);
  std::printf("machine: %s\nload average at start: %s; at end: %s\nthe whole run: %.1f min\n\n", machine().c_str(),
              load_at_start.c_str(), load_average().c_str(), bench::seconds_since(t0) / 60);
  for (const auto& t : tables) std::printf("%s\n", t.c_str());
  std::fflush(stdout);
  for (Location* loc : {&disk, &tmpfs}) {
    std::error_code ec;
    fs::remove_all(loc->dir, ec);
  }
}

void BM_Peers(benchmark::State& state) {
  for (auto _ : state) run_peers(Scope::All);
}
BENCHMARK(BM_Peers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PeersSmallFiles(benchmark::State& state) {
  for (auto _ : state) run_peers(Scope::SmallFiles);
}
BENCHMARK(BM_PeersSmallFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PeersOneFile(benchmark::State& state) {
  for (auto _ : state) run_peers(Scope::OneFile);
}
BENCHMARK(BM_PeersOneFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PeersOneFileOnDisk(benchmark::State& state) {
  for (auto _ : state) run_peers(Scope::OneFileOnDisk);
}
BENCHMARK(BM_PeersOneFileOnDisk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace qv::bench_peers
