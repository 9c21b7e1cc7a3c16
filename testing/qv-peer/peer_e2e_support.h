// What the end-to-end tests of qv-peer share: the table of sample files
// every send carries, the receiver's and sender's JSON lines read back, the
// checks that each file landed byte-identical under the name the sink gives
// it, and the history record each side keeps. Every wait has a deadline far
// above what the step takes; reaching one is a failure, never a measure.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/transfer_history_record.h"
#include "core/transfer/file_meta.h"
#include "testing/file_contents.h"

namespace qv::testing::peer_e2e {

constexpr std::uint64_t kBlock = transfer::kDefaultBlockSize;
// The large file of the tests: big enough for many blocks and a cut in the
// middle, small enough for CI. The 1 GiB case runs in scripts/demo-lan
// (QV_DEMO_LARGE_MIB=1024), never in a test.
constexpr std::uint64_t kLargeBytes = 64ull << 20;
constexpr int kStepWaitMs = 120'000;

struct SampleFile {
  std::string what;
  std::filesystem::path path;
  std::string lands_as;  // the name the receiver's download folder gives it
};

// `size` bytes of a pattern that differs per seed (no two samples alike).
// Made a 64-bit word at a time, and only as many as are written: test code is
// unoptimised and, in the sanitizer tree, instrumented, where a byte at a time
// took some 40 s per GiB.
inline void write_pattern(const std::filesystem::path& p, std::uint64_t size, std::uint64_t seed) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> words(static_cast<std::size_t>(std::min<std::uint64_t>(1 << 17, (size + 7) / 8)));
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(words.size() * 8, size - done));
    std::uint64_t* w = words.data();
    for (std::size_t i = 0, end = (n + 7) / 8; i < end; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w[i] = x;
    }
    out.write(reinterpret_cast<const char*>(w), static_cast<std::streamsize>(n));
    done += n;
  }
}

// The files of one send: 1 byte, exactly one block, one block and a byte, a
// large file, a name with spaces and non-ASCII letters, and two files of the
// same name from two folders (the second lands numbered).
inline std::vector<SampleFile> make_sample_files(const std::filesystem::path& dir,
                                                 std::uint64_t large_bytes = kLargeBytes) {
  const std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> rows = {
      {"one byte", "one.bin", 1, "one.bin"},
      {"exactly one block", "block.bin", kBlock, "block.bin"},
      {"one block and a byte", "block+1.bin", kBlock + 1, "block+1.bin"},
      {"large", "large.bin", large_bytes, "large.bin"},
      {"spaces and non-ASCII letters", "Grüße und Ünïcödé – ★.txt", 1000, "Grüße und Ünïcödé – ★.txt"},
      {"same name, first", "a/same.txt", 2000, "same.txt"},
      {"same name, second", "b/same.txt", 3000, "same (2).txt"},
  };
  std::vector<SampleFile> out;
  std::uint64_t seed = 1;
  for (const auto& [what, rel, size, lands] : rows) {
    write_pattern(dir / rel, size, seed++);
    out.push_back({what, dir / rel, lands});
  }
  return out;
}

inline std::vector<std::filesystem::path> paths_of(const std::vector<SampleFile>& files) {
  std::vector<std::filesystem::path> v;
  for (const auto& f : files) v.push_back(f.path);
  return v;
}

inline std::string read_all(const std::filesystem::path& p) {
  return qv::testing::file_text(p);
}

inline bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec) || ec) return false;
  return read_all(a) == read_all(b);
}

// JSON lines as they were written, thread-safe (the line writer of a
// receiver or sender in this process, or a child's standard output). Each
// line is parsed once, as it comes: the waits below look at every line each
// time they poll.
class LineLog {
 public:
  void add(const std::string& line) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    std::lock_guard l(mu_);
    lines_.push_back(line);
    parsed_.push_back(std::move(parsed));
  }
  std::vector<nlohmann::json> parsed() const {
    std::lock_guard l(mu_);
    return parsed_;
  }
  std::vector<nlohmann::json> events(std::string_view name) const {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& j : parsed_) {
      if (j.is_object() && j.value("event", "") == name) out.push_back(j);
    }
    return out;
  }
  std::optional<nlohmann::json> last() const {
    std::lock_guard l(mu_);
    if (parsed_.empty()) return std::nullopt;
    return parsed_.back();
  }
  std::string text() const {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& s : lines_) out += s.substr(0, 400) + "\n";
    return out;
  }
  // Waits until `done` holds for the lines so far; false at the deadline.
  template <typename Pred>
  bool wait_until(Pred done, int timeout_ms = kStepWaitMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done(*this)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<nlohmann::json> parsed_;  // one per line, a discarded value where it is no JSON
};

// Files under the download folder with a final name (the data plane's
// partial files live elsewhere).
inline std::set<std::string> final_names(const std::filesystem::path& download_dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(download_dir, ec)) {
    if (!e.path().filename().string().starts_with(".qv-")) out.insert(e.path().filename().string());
  }
  return out;
}

// The receiver's lines of one whole send of `files`: one incoming session
// listing them, progress of each file rising to its size, one completion per
// file whose saved path holds the source's bytes under its landing name.
inline ::testing::AssertionResult arrived_intact(const LineLog& receiver, const std::vector<SampleFile>& files,
                                                 const std::filesystem::path& download_dir) {
  const auto sessions = receiver.events("incoming_session");
  if (sessions.size() != 1) return ::testing::AssertionFailure() << sessions.size() << " incoming sessions";
  if (sessions[0]["files"].size() != files.size()) {
    return ::testing::AssertionFailure() << "the session lists " << sessions[0]["files"].size() << " files";
  }
  std::map<std::string, std::string> saved;  // file id -> saved path
  for (const auto& c : receiver.events("incoming_file_completed")) {
    if (!saved.emplace(c["file_id"].get<std::string>(), c["saved_path"].get<std::string>()).second) {
      return ::testing::AssertionFailure() << "two completions of file " << c["file_id"];
    }
  }
  if (saved.size() != files.size()) return ::testing::AssertionFailure() << saved.size() << " files completed";
  std::map<std::string, std::uint64_t> last_offset;
  for (const auto& p : receiver.events("incoming_progress")) {
    auto& at = last_offset[p["file_id"].get<std::string>()];
    const auto now = p["committed_offset"].get<std::uint64_t>();
    if (now < at) return ::testing::AssertionFailure() << "progress went back for " << p["file_id"];
    at = now;
  }
  std::set<std::string> landed;
  for (const auto& [id, path] : saved) {
    landed.insert(std::filesystem::path(path).filename().string());
    if (std::filesystem::path(path).parent_path() != download_dir) {
      return ::testing::AssertionFailure() << path << " is outside the download folder";
    }
  }
  for (const auto& f : files) {
    if (!landed.contains(f.lands_as)) return ::testing::AssertionFailure() << f.what << ": no file " << f.lands_as;
    if (!same_bytes(f.path, download_dir / f.lands_as)) {
      return ::testing::AssertionFailure() << f.what << ": " << f.lands_as << " differs from its source";
    }
  }
  for (const auto& s : sessions[0]["files"]) {
    const auto id = s["file_id"].get<std::string>();
    if (last_offset[id] != s["size"].get<std::uint64_t>()) {
      return ::testing::AssertionFailure() << "progress of " << s["file_name"] << " ended at " << last_offset[id];
    }
  }
  return ::testing::AssertionSuccess();
}

// The one history record of a data folder, naming the peer as its
// certificate does, with the sorted names of its files.
inline ::testing::AssertionResult one_completed_record(const std::filesystem::path& data_dir,
                                                       session::HistoryDirection direction,
                                                       std::string_view peer_name,
                                                       std::multiset<std::string> names) {
  auto records = session::decode_transfer_history(read_all(data_dir / session::kTransferHistoryFile));
  if (!records) return ::testing::AssertionFailure() << "history: " << records.error();
  if (records->size() != 1) return ::testing::AssertionFailure() << records->size() << " history records";
  const auto& r = records->front();
  if (r.direction != direction) return ::testing::AssertionFailure() << "wrong direction";
  if (r.status.kind != session::TransferStatus::Kind::Completed) return ::testing::AssertionFailure() << "not completed";
  if (r.peer_device_id.empty() || !r.peer_account_id) return ::testing::AssertionFailure() << "the peer is not named";
  if (r.peer_display_name != peer_name) {
    return ::testing::AssertionFailure() << "the peer is shown as " << r.peer_display_name.value_or("(none)");
  }
  std::multiset<std::string> got;
  for (const auto& f : r.files) got.insert(f.name);
  if (got != names) return ::testing::AssertionFailure() << "the record lists other files";
  return ::testing::AssertionSuccess();
}

inline std::multiset<std::string> source_names(const std::vector<SampleFile>& files) {
  std::multiset<std::string> out;
  for (const auto& f : files) out.insert(f.path.filename().string());
  return out;
}

}  // namespace qv::testing::peer_e2e
