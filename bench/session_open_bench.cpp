// The core open of a data folder, and the history writes and sweep it runs.
//   BM_OpenEmptyFolderCold: a folder that does not exist yet (key store
//     created, nearby identity minted) — the first start of a device.
//   BM_OpenEmptyFolderWarm: the same folder opened again.
//   BM_OpenFullFixture: an account with 500 history records, 200 contacts
//     and 50 group sends on disk.
//   BM_HistoryWrite500: one upsert and write of a 500-record history.
//   BM_RetentionSweep500: a sweep over 500 records that drops none.
//   BM_OpenLongHistoryPeakMemory: the peak resident memory an open adds on a
//     folder whose history holds 40 receives of 3,000 files each (about 15 MB
//     of JSON), against BM_LongHistoryWholeTreePeakMemory, the reference: one
//     tree of that file alone, as the open once built.
// An in-memory host key store stands in for the keychain; every write pays
// its fsyncs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/identity/state/provisioning.h"
#include "core/session/core_session.h"
#include "core/session/retention.h"
#include "core/session/session_hooks.h"
#include "core/domain/strict_json.h"
#include "core/session/transfer_history.h"
#include "testing/fake_host_key_store.h"

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct BenchFolder {
  fs::path path;
  BenchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "qv-session-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~BenchFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

struct BenchHost {
  std::shared_ptr<qv::testing::FakeHostKeyStore> host = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped{host};
};

qv::session::SessionHooks& bench_hooks() {
  static qv::session::SessionHooks hooks;
  return hooks;
}

std::shared_ptr<qv::session::CoreSession> bench_open(const fs::path& dir) {
  qv::session::CoreSessionOptions o;
  o.hooks = &bench_hooks();
  auto core = qv::session::open_core_session(dir, o);
  return core ? *core : nullptr;
}

qv::session::TransferHistoryRecord bench_record(int i) {
  qv::session::TransferHistoryRecord r;
  r.id = "transfer-" + std::to_string(i);
  r.peer_device_id = std::string(64, 'a');
  r.peer_display_name = "Peer laptop";
  r.files = {{"holiday-" + std::to_string(i) + ".jpg", 3'000'000, 3'000'000, "/home/u/Downloads/x.jpg"}};
  r.total_bytes = 3'000'000;
  r.started_at = 1'700'000'000 + i;
  r.ended_at = 1'700'000'010 + i;
  return r;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// An account, 500 history records, 200 contacts and 50 group sends.
bool build_full_fixture(const fs::path& dir) {
  auto core = bench_open(dir);
  if (!core) return false;
  qv::crypto::ByteArray<32> seed;
  seed.fill(9);
  if (!qv::identity::install_device_identity(core->identity_context(), seed, std::nullopt, "Bench", "desktop"))
    return false;
  const std::string account = core->identity().current_account_id()->text();
  std::vector<qv::session::TransferHistoryRecord> records;
  for (int i = 0; i < 500; ++i) records.push_back(bench_record(i));
  write_file(dir / "transfer_history.json", qv::session::encode_transfer_history(records));
  std::string contacts = "{\"owner_account\":\"" + account + "\",\"fields\":{";
  for (int i = 0; i < 200; ++i) {
    if (i) contacts += ',';
    contacts += "\"contact." + std::to_string(i) + "\":{\"value\":{\"level\":\"friend\",\"name\":\"Friend " +
                std::to_string(i) + "\"},\"rev\":3,\"ts\":1700000000,\"writer\":\"dev\"}";
  }
  write_file(dir / "contacts.json", contacts + "}}");
  std::string sends = "{\"owner_account\":\"" + account + "\",\"sends\":[";
  for (int i = 0; i < 50; ++i) {
    if (i) sends += ',';
    sends += "{\"send_id\":\"s" + std::to_string(i) +
             "\",\"group_id\":\"g\",\"started_at\":2000000000,\"file_names\":[\"a\"],\"total_bytes\":1,"
             "\"members\":[{\"account_id\":\"m1\",\"phase\":\"received\"},{\"account_id\":\"m2\",\"phase\":\"queued\"}]}";
  }
  write_file(dir / "group_sends.json", sends + "]}");
  return true;
}

void BM_OpenEmptyFolderCold(benchmark::State& state) {
  BenchHost host;
  BenchFolder parent;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = parent.path / ("d" + std::to_string(n++));
    state.ResumeTiming();
    auto core = bench_open(dir);
    if (!core) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenEmptyFolderCold)->Unit(benchmark::kMillisecond);

void BM_OpenEmptyFolderWarm(benchmark::State& state) {
  BenchHost host;
  BenchFolder dir;
  bench_open(dir.path);
  for (auto _ : state) {
    auto core = bench_open(dir.path);
    if (!core) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenEmptyFolderWarm)->Unit(benchmark::kMillisecond);

void BM_OpenFullFixture(benchmark::State& state) {
  BenchHost host;
  BenchFolder dir;
  if (!build_full_fixture(dir.path)) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    auto core = bench_open(dir.path);
    if (!core || qv::session::list_transfer_history(*core).size() != 500) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenFullFixture)->Unit(benchmark::kMillisecond);

void BM_HistoryWrite500(benchmark::State& state) {
  BenchHost host;
  BenchFolder dir;
  auto core = bench_open(dir.path);
  core->transfer_history().with([](auto& h) {
    for (int i = 0; i < 500; ++i) h.push_back(bench_record(i));
  });
  int i = 0;
  for (auto _ : state) {
    auto r = bench_record(i++ % 500);
    if (!qv::session::persist_transfer_history(*core, std::move(r))) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_HistoryWrite500)->Unit(benchmark::kMillisecond);

void BM_RetentionSweep500(benchmark::State& state) {
  BenchHost host;
  BenchFolder dir;
  auto core = bench_open(dir.path);
  core->transfer_history().with([](auto& h) {
    for (int i = 0; i < 500; ++i) h.push_back(bench_record(i));
  });
  core->auto_delete_days().with([](auto& d) { d = 3650; });
  for (auto _ : state) qv::session::retention_sweep(*core);
}
BENCHMARK(BM_RetentionSweep500)->Unit(benchmark::kMicrosecond);

constexpr int kLongHistoryRecords = 40;
constexpr int kLongHistoryFiles = 3000;

// A receive of kLongHistoryFiles photos into the downloads folder.
qv::session::TransferHistoryRecord long_record(int i) {
  qv::session::TransferHistoryRecord r = bench_record(i);
  r.direction = qv::session::HistoryDirection::Recv;
  r.files.clear();
  r.total_bytes = 0;
  for (int f = 0; f < kLongHistoryFiles; ++f) {
    const std::string name = "IMG_2026" + std::to_string(100000 + i * kLongHistoryFiles + f) + ".jpg";
    r.files.push_back({name, 2'400'000, 2'400'000, "/home/user/Downloads/Quorvane/" + name});
    r.total_bytes += 2'400'000;
  }
  return r;
}

// One field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// Hands freed heap back to the kernel and restarts the kernel's peak record at
// the present resident size; the resident size the peak is measured from.
double restart_peak_mib() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mib("VmRSS");
}

struct LongHistoryFolder {
  BenchFolder dir;
  std::string text;
  bool ok = false;
  LongHistoryFolder() {
    if (!bench_open(dir.path)) return;
    std::vector<qv::session::TransferHistoryRecord> records;
    for (int i = 0; i < kLongHistoryRecords; ++i) records.push_back(long_record(i));
    text = qv::session::encode_transfer_history(records);
    write_file(dir.path / "transfer_history.json", text);
    ok = true;
  }
};

// Runs `body` on a long-history folder once per iteration and reports the
// most resident memory it added, alone and as a multiple of the history
// file's size.
template <class Body>
void report_peak_growth(benchmark::State& state, Body body) {
  BenchHost host;
  LongHistoryFolder folder;
  if (!folder.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  double growth = 0;
  for (auto _ : state) {
    const double base = restart_peak_mib();
    if (!body(folder)) {
      state.SkipWithError("history not read whole");
      return;
    }
    growth = std::max(growth, status_mib("VmHWM") - base);
  }
  const double file_mib = static_cast<double>(folder.text.size()) / (1024.0 * 1024.0);
  state.counters["history_mib"] = file_mib;
  state.counters["peak_growth_mib"] = growth;
  state.counters["growth_per_history_byte"] = growth / file_mib;
}

void BM_OpenLongHistoryPeakMemory(benchmark::State& state) {
  report_peak_growth(state, [](const LongHistoryFolder& folder) {
    auto core = bench_open(folder.dir.path);
    // Counted in place: a copy of the list would add its own size to the peak.
    return core && core->transfer_history().with([](const auto& h) { return h.size(); }) == kLongHistoryRecords;
  });
}
BENCHMARK(BM_OpenLongHistoryPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LongHistoryWholeTreePeakMemory(benchmark::State& state) {
  report_peak_growth(state, [](const LongHistoryFolder& folder) {
    auto tree = qv::parse_strict_json(folder.text);
    return tree && (*tree)["records"].size() == kLongHistoryRecords;
  });
}
BENCHMARK(BM_LongHistoryWholeTreePeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

// A session's end on a device with the long history: the record upserted,
// the whole history encoded and written. Encoded only, as a second figure.
void BM_LongHistoryWrite(benchmark::State& state) {
  BenchHost host;
  LongHistoryFolder folder;
  auto core = folder.ok ? bench_open(folder.dir.path) : nullptr;
  if (!core) {
    state.SkipWithError("fixture failed");
    return;
  }
  auto last = long_record(kLongHistoryRecords);
  for (auto _ : state) {
    if (!qv::session::persist_transfer_history(*core, last)) state.SkipWithError("write failed");
  }
  state.counters["history_mib"] = static_cast<double>(folder.text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LongHistoryWrite)->Unit(benchmark::kMillisecond);

void BM_LongHistoryEncode(benchmark::State& state) {
  std::vector<qv::session::TransferHistoryRecord> records;
  for (int i = 0; i < kLongHistoryRecords; ++i) records.push_back(long_record(i));
  for (auto _ : state) benchmark::DoNotOptimize(qv::session::encode_transfer_history(records));
}
BENCHMARK(BM_LongHistoryEncode)->Unit(benchmark::kMillisecond);

}  // namespace
