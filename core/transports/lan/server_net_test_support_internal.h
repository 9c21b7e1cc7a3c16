// Private to the LAN data server's net tests: a server started on loopback
// under a stepped clock with one receive session ready to register, a source
// file to prepare, and the small helpers the tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/transports/lan/lan_data_server.h"
#include "testing/eventually.h"
#include "testing/lan_test_client.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"
#include "testing/file_contents.h"

namespace qv::lan::server_net_test {

using std::chrono::milliseconds;

// Records every event a session's sink gets, and can refuse prepares.
class SnRecordingSink : public ports::UploadSink {
 public:
  void on_event(const ports::UploadEvent& e) override {
    std::lock_guard lock(mutex_);
    tags_.push_back(static_cast<int>(e.index()));
    if (auto* f = std::get_if<ports::UploadFailed>(&e)) failures_.push_back(f->message);
  }
  Status admit_prepare(const std::vector<transfer::FileMeta>&) override {
    if (refuse_) return fail(ErrorKind::Io, "could-not-write-download");
    return {};
  }
  std::vector<int> tags() {
    std::lock_guard lock(mutex_);
    return tags_;
  }
  bool refuse_ = false;

 private:
  std::mutex mutex_;
  std::vector<int> tags_;
  std::vector<std::string> failures_;
};

// Bounds that all differ, and a sweeper that never wakes, so a test that waits
// for the sleeper of one step's deadline finds that step's and no other's.
inline DataPlaneBounds sn_distinct_bounds() {
  DataPlaneBounds b;
  b.tls_handshake = milliseconds(7'000);
  b.first_head = milliseconds(10'000);
  b.busy_reply = milliseconds(11'000);
  b.body_read = milliseconds(50'000);
  b.mid_head = milliseconds(60'000);
  b.write_chunk = milliseconds(61'000);
  b.shutdown = milliseconds(62'000);
  b.stream_piece = milliseconds(63'000);
  b.body_whole = milliseconds(80'000);
  b.idle_head = milliseconds(300'000);
  b.sweep_interval = std::chrono::hours(24 * 365);
  return b;
}

inline std::uint64_t sn_ms(milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

struct SnServer {
  qv::testing::TempDir dir;
  qv::testing::SteppedClock clock;
  identity::TlsIdentity id = identity::generate_self_signed_cert();
  DataServerStart started;
  crypto::ByteArray<32> key{};
  crypto::ByteArray<32> eph{};
  transfer::SessionIdBytes sid{};
  std::string sid_hex;
  std::shared_ptr<SnRecordingSink> sink = std::make_shared<SnRecordingSink>();

  explicit SnServer(DataPlaneBounds bounds = {}) {
    key.fill(9);
    eph.fill(5);
    sid.fill(0xab);
    sid_hex = crypto::hex_lower(sid);
    DataServerOptions o;
    o.bounds = bounds;
    o.clock = &clock;
    o.temp_root = dir.path();
    auto s = start_dataplane_server("127.0.0.1", 0, id.cert_der, id.key_der.clone(), crypto::ByteArray<32>{}, o);
    EXPECT_TRUE(s) << s.error().text;
    started = std::move(*s);
  }
  LanDataServer& server() { return *started.server; }
  std::uint16_t port() const { return started.bound.port; }
  std::unique_ptr<qv::testing::TlsTestConn> conn() { return qv::testing::TlsTestConn::open("127.0.0.1", port()); }
  void register_receive() {
    server().register_session(sid, eph);
    server().set_transfer_key(sid, key);
    server().set_event_sink(sid, sink);
  }
};

struct SnFile {
  std::string content;
  transfer::FileMeta meta;
  SnFile(const qv::testing::TempDir& dir, std::string c, std::uint32_t block) : content(std::move(c)) {
    std::ofstream(dir / "src.bin", std::ios::binary) << content;
    meta = *transfer::file_meta_of(dir / "src.bin", block);
  }
  std::string id() const { return crypto::hex_lower(meta.file_id); }
};

inline std::string sn_str(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }

inline std::string sn_read(const std::filesystem::path& p) {
  return qv::testing::file_text(p);
}

inline std::string sn_upload_target(const std::string& route, const std::string& sid, const std::string& fid,
                                    const std::string& token, std::uint64_t offset) {
  return fmt::format("/api/localsend/v2/{}?sessionId={}&fileId={}&token={}&offset={}", route, sid, fid, token, offset);
}

}  // namespace qv::lan::server_net_test
