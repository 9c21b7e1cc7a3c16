// Two devices of one account in one process on loopback, each with its own
// data folder and core session, on ports the system picks: the receiver
// started as qv-peer starts it (hidden, so nothing reaches the nearby
// group) and sends run through the same road as `qv-peer send --addr`.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/session/core_session.h"
#include "testing/device_provision.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_road.h"
#include "testing/tcp_relay.h"
#include "testing/temp_dir.h"

namespace qv::peer {
namespace detail_peer_road_net_test {

namespace fs = std::filesystem;
using qv::testing::peer_e2e::LineLog;
using qv::testing::peer_e2e::SampleFile;
namespace e2e = qv::testing::peer_e2e;

// Data folders: a, b and c are devices of one account; stranger has its own.
struct Folders {
  qv::testing::TempDir home;
  fs::path a = home / "a", b = home / "b", c = home / "c", stranger = home / "stranger";

  ::testing::AssertionResult make() {
    for (const auto& s : {qv::testing::provision_data_folder(a, "Alpha"), qv::testing::join_data_folder(a, b, "Beta"),
                          qv::testing::join_data_folder(a, c, "Gamma"),
                          qv::testing::provision_data_folder(stranger, "Stranger")}) {
      if (!s) return ::testing::AssertionFailure() << format_qv_error(s.error());
    }
    return ::testing::AssertionSuccess();
  }
};

std::shared_ptr<LineWriter> writer_into(LineLog& log) {
  return std::make_shared<LineWriter>([&log](const std::string& l) { log.add(l); });
}

// A receiver of one data folder on loopback, as `qv-peer receive` runs it.
struct LocalReceiver {
  LineLog log;
  fs::path download;
  std::unique_ptr<PeerReceiver> receiver;

  ::testing::AssertionResult start(const fs::path& data_dir, fs::path download_dir) {
    download = std::move(download_dir);
    fs::create_directories(download);
    ReceiveArgs args;
    args.data_dir = data_dir;
    args.download_dir = download;
    args.bind_ip = "127.0.0.1";
    args.data_port = 0;
    args.control_port = 0;
    auto r = PeerReceiver::start(args, writer_into(log), /*visible=*/false);
    if (!r) return ::testing::AssertionFailure() << "receiver: " << format_qv_error(r.error());
    receiver = std::move(*r);
    return ::testing::AssertionSuccess();
  }

  SendArgs send_args(const fs::path& from, std::vector<fs::path> files) const {
    SendArgs s;
    s.data_dir = from;
    s.addr = ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), receiver->control_port());
    s.peer_data_port = receiver->data_port();
    s.files = std::move(files);
    return s;
  }
};

struct SendRun {
  LineLog log;
  int exit_code = -1;
  std::string last_text() const {
    auto l = log.last();
    return l ? l->dump() : "(no line)";
  }
};

void run(SendRun& out, const SendArgs& args) { out.exit_code = run_send(args, writer_into(out.log)); }

TEST(PeerRoadNet, FilesOfEveryShapeArriveByteIdenticalWithOneHistoryRecordOnEachSide) {
  Folders f;
  ASSERT_TRUE(f.make());
  const auto files = e2e::make_sample_files(f.home / "src");
  LocalReceiver rx;
  ASSERT_TRUE(rx.start(f.a, f.home / "downloads"));

  SendRun tx;
  run(tx, rx.send_args(f.b, e2e::paths_of(files)));
  ASSERT_EQ(tx.exit_code, 0) << tx.log.text();
  std::uint64_t total = 0;
  for (const auto& s : files) total += fs::file_size(s.path);
  const auto last = tx.log.last();
  ASSERT_TRUE(last && last->value("done", false)) << tx.last_text();
  EXPECT_EQ((*last)["bytes"], total);
  EXPECT_EQ(tx.log.events("file_completed").size(), files.size());

  EXPECT_TRUE(e2e::arrived_intact(rx.log, files, rx.download)) << rx.log.text();
  EXPECT_TRUE(e2e::one_completed_record(f.b, session::HistoryDirection::Send, e2e::source_names(files)));
  EXPECT_TRUE(e2e::one_completed_record(f.a, session::HistoryDirection::Recv, e2e::source_names(files)));
}

}  // namespace detail_peer_road_net_test
}  // namespace qv::peer
