// error_journal_read over a full journal (10 MiB) and its rotated copy: the
// front end's usual read (200 rows, from the current file's end) and a read
// of everything (both files), each beside splitting and parsing the same
// lines bare with the JSON reader, from the end as the read does (aim: at
// most 1.2 times), and beside only checking them with it (the least any
// reader of these lines can do: no document, no entry). Turn about in one
// iteration.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/obs/journal/journal_config.h"
#include "desktop/commands/journal_rows.h"

namespace qv::desktop::detail_error_journal_read_bench {

using Clock = std::chrono::steady_clock;

// A file of warn entries with context lines, as the journal writes them, up
// to `bytes`.
void write_journal(const std::filesystem::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::uint64_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    nlohmann::json e{{"ts", 1'700'000'000'000LL + i},
                     {"lvl", "warn"},
                     {"action", "qv::svc::transfer"},
                     {"reason", "send failed: peer went away " + std::to_string(i)},
                     {"ctx", {"1700000000000  warn qv::svc::lan dial 10.0.0.2:53318 refused",
                              "1700000000001  info qv::svc::transfer retry in 2 s"}},
                     {"sup", i % 3}};
    const std::string line = e.dump() + "\n";
    if (written + line.size() > bytes) break;
    out << line;
    written += line.size();
  }
}

// The objects among the last lines of the file, at most `want`; with
// `documents` false the lines are only checked to be JSON.
std::size_t parse_lines_bare(const std::filesystem::path& path, std::size_t want, bool documents) {
  std::ifstream in(path, std::ios::binary);
  std::string all;
  in.seekg(0, std::ios::end);
  all.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(all.data(), static_cast<std::streamsize>(all.size()));
  std::size_t n = 0;
  std::string_view rest(all);
  while (!rest.empty() && n < want) {
    const std::size_t nl = rest.rfind('\n', rest.size() - 1);
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.empty()) {
      n += (documents ? nlohmann::json::parse(line, nullptr, false).is_object() : nlohmann::json::accept(line)) ? 1 : 0;
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
  }
  return n;
}

double ratio(Clock::duration a, Clock::duration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

void BM_ErrorJournalRead(benchmark::State& state) {
  const auto dir = std::filesystem::path(QV_BENCH_TMP) / ("journal-read-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "error-journal.jsonl";
  write_journal(path, obs::kJournalRotateBytes);
  write_journal(path.string() + ".1", obs::kJournalRotateBytes);
  const bool everything = state.range(0) != 0;
  const std::uint32_t limit = everything ? 0xFFFF'FFFFu : 200u;
  Clock::duration read{}, bare{}, checked{};
  int turn = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto run_read = [&] {
      const auto t0 = Clock::now();
      const std::string json = error_journal_rows_json(path, limit);
      benchmark::DoNotOptimize(json.data());
      rows = json.size();
      read += Clock::now() - t0;
    };
    const auto run_bare = [&](bool documents, Clock::duration& into) {
      const auto t0 = Clock::now();
      std::size_t n = parse_lines_bare(path, limit, documents);
      if (n < limit) n += parse_lines_bare(path.string() + ".1", limit - n, documents);
      benchmark::DoNotOptimize(n);
      into += Clock::now() - t0;
    };
    // Each of the three goes first in turn.
    for (int k = 0; k < 3; ++k) {
      switch ((turn + k) % 3) {
        case 0: run_read(); break;
        case 1: run_bare(true, bare); break;
        default: run_bare(false, checked); break;
      }
    }
    turn = (turn + 1) % 3;
  }
  std::filesystem::remove_all(dir);
  state.counters["answer_bytes"] = static_cast<double>(rows);
  state.counters["read_vs_bare_parse"] = ratio(read, bare);
  state.counters["read_vs_bare_check"] = ratio(read, checked);
}
BENCHMARK(BM_ErrorJournalRead)->Arg(0)->Arg(1)->ArgName("everything")->Unit(benchmark::kMillisecond);

}  // namespace qv::desktop::detail_error_journal_read_bench
