// Two devices of one account in one process on loopback, each with its own
// data folder and core session, on ports the system picks: the receiver
// started as qv-peer starts it (hidden, so nothing reaches the nearby
// group) and sends run through the same road as `qv-peer send --addr`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "core/session/core_session.h"
#include "testing/device_provision.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_road.h"
#include "testing/small_tmpfs.h"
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
  EXPECT_EQ(last->value("lane", ""), "lan-direct") << tx.last_text();
  EXPECT_EQ(tx.log.events("file_completed").size(), files.size());

  EXPECT_TRUE(e2e::arrived_intact(rx.log, files, rx.download)) << rx.log.text();
  EXPECT_TRUE(e2e::one_completed_record(f.b, session::HistoryDirection::Send, "Alpha", e2e::source_names(files)));
  EXPECT_TRUE(e2e::one_completed_record(f.a, session::HistoryDirection::Recv, "Beta", e2e::source_names(files)));
}

// Overwrites one byte of `p` at `offset` in place (the file keeps its size).
void change_byte_at(const fs::path& p, std::uint64_t offset) {
  const int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
  c = static_cast<char>(c ^ 0x5a);
  EXPECT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

// One refusal: what the sender's last line says, and nothing of the refused
// files under a final name in the receiver's download folder.
struct RefusalEnv {
  Folders& f;
  LocalReceiver& rx;
  SendArgs args;
  std::vector<std::unique_ptr<qv::testing::TcpRelay>> relays;
  std::vector<std::unique_ptr<LocalReceiver>> others;
  std::function<void(const std::string&)> on_line;  // sees each line of the sender
};

struct Refusal {
  std::string what;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size
  std::function<void(RefusalEnv&)> setup;
  std::string code;
  std::string message;  // a trailing " *" matches any rest (texts that carry times or socket errors)
  std::set<std::string> kept;  // final names the refusal leaves (earlier files)
  std::size_t sessions = 1;    // incoming sessions the receiver reports (0: refused before)
  // Other texts the refusal may end with, where which side notices first
  // depends on timing (the same pattern rule).
  std::vector<std::string> or_messages = {};
};

// Sends `c.files` (written under `src`) to a receiver of f.a whose download
// folder is `download`, and checks the refusal.
void check_refusal(Folders& f, const Refusal& c, const fs::path& src, const fs::path& download) {
  std::vector<fs::path> paths;
  std::uint64_t seed = 100;
  for (const auto& [name, size] : c.files) {
    e2e::write_pattern(src / name, size, seed++);
    paths.push_back(src / name);
  }
  LocalReceiver rx;
  ASSERT_TRUE(rx.start(f.a, download));
  RefusalEnv env{f, rx, rx.send_args(f.b, paths), {}, {}, {}};
  c.setup(env);
  SendRun tx;
  auto lines = std::make_shared<LineWriter>([&](const std::string& l) {
    tx.log.add(l);
    if (env.on_line) env.on_line(l);
  });
  tx.exit_code = run_send(env.args, lines);
  EXPECT_EQ(tx.exit_code, 1);
  const auto last = tx.log.last();
  ASSERT_TRUE(last && last->contains("error")) << tx.last_text();
  EXPECT_EQ((*last)["done"], false);
  EXPECT_EQ((*last)["error"]["code"], c.code);
  const std::string message = (*last)["error"].value("message", "");
  const auto matches = [&](const std::string& pattern) {
    return pattern.ends_with(" *") ? message.starts_with(pattern.substr(0, pattern.size() - 1)) : message == pattern;
  };
  EXPECT_TRUE(matches(c.message) || std::any_of(c.or_messages.begin(), c.or_messages.end(), matches))
      << message << " (expected " << c.message << ")";
  EXPECT_EQ(rx.log.events("incoming_session").size(), c.sessions) << rx.log.text();
  EXPECT_EQ(e2e::final_names(download), c.kept) << rx.log.text();
  for (const auto& kept : c.kept) EXPECT_TRUE(e2e::same_bytes(src / kept, download / kept)) << kept;
  rx.receiver.reset();
}

TEST(PeerRoadNet, RefusalsEndTheSendWithTheirErrorAndLeaveNoFinalFile) {
  Folders f;
  ASSERT_TRUE(f.make());
  constexpr std::uint64_t kSixteenMiB = 16ull << 20;
  const std::vector<Refusal> cases = {
      {"an empty file", {{"fine.bin", 100}, {"empty.bin", 0}}, [](RefusalEnv&) {}, "InvalidArgument", "empty file", {}, 0},
      {"a device of another account",
       {{"fine.bin", 100}},
       [](RefusalEnv& e) { e.args.data_dir = e.f.stranger; },
       "CertInvalid", "peer rejected session (different account or cert invalid)", {}, 0},
      {"a data server with another certificate than the pinned one",
       {{"large.bin", kSixteenMiB}},
       [](RefusalEnv& e) {
         auto stranger = std::make_unique<LocalReceiver>();
         ASSERT_TRUE(stranger->start(e.f.stranger, e.f.home / "stranger-downloads"));
         auto relay = qv::testing::TcpRelay::start({"127.0.0.1", stranger->receiver->data_port()});
         ASSERT_TRUE(relay) << relay.error();
         e.args.peer_data_port = (*relay)->port();
         e.relays.push_back(std::move(*relay));
         e.others.push_back(std::move(stranger));
       },
       "CertInvalid", "TLS pin/handshake: invalid peer certificate: TLS pin mismatch", {}, 0},
      {"a frame tampered in flight",
       {{"large.bin", kSixteenMiB}},
       [](RefusalEnv& e) {
         auto relay = qv::testing::TcpRelay::start({"127.0.0.1", e.rx.receiver->data_port()});
         ASSERT_TRUE(relay) << relay.error();
         (*relay)->flip_client_bit_at(300'000);
         e.args.peer_data_port = (*relay)->port();
         e.relays.push_back(std::move(*relay));
       },
       // The receiver's TLS refuses the flipped record and drops the
       // connection: the sender sees it while writing, or, when its last frame
       // was already out, as the receiver never confirming the offset, or as
       // the heal after the failed write finding the data rung not live.
       "Transport", "write frame: *", {}, 1,
       {"connection lost: timeout waiting committed offset", "no live data rung to open"}},
      // The first progress line is written before the sender takes its second
      // frame, so the last block of eight is still ahead of its read-ahead.
      {"the file changed during the send",
       {{"large.bin", 8 * e2e::kBlock}},
       [](RefusalEnv& e) {
         auto changed = std::make_shared<std::atomic<bool>>(false);
         const fs::path file = e.args.files.front();
         e.on_line = [changed, file](const std::string& line) {
           if (line.find("\"bytes_sent\"") != std::string::npos && !changed->exchange(true)) {
             change_byte_at(file, 7 * e2e::kBlock + 5);
           }
         };
       },
       "Io", "source file changed during transfer *", {}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(&c - cases.data());
    check_refusal(f, c, f.home / ("src-" + n), f.home / ("downloads-" + n));
  }
}

// The download folder is a tmpfs too small for the second file.
TEST(PeerRoadNet, AFullDownloadFolderEndsTheSendAndKeepsTheFilesBeforeIt) {
  Folders f;
  ASSERT_TRUE(f.make());
  const fs::path download = f.home / "downloads";
  qv::testing::SmallTmpfs small(download, 6ull << 20);
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const Refusal full{"a full download folder",
                     {{"first.bin", 1000}, {"large.bin", 16ull << 20}},
                     [](RefusalEnv&) {},
                     "Transport",
                     "peer could not save: could-not-write-download",
                     {"first.bin"}};
  check_refusal(f, full, f.home / "src", download);
}

// Two files of their own for each send, named after it.
std::vector<SampleFile> files_for(const fs::path& src, const std::string& who, std::uint64_t seed) {
  std::vector<SampleFile> out;
  for (const auto& [suffix, size] : {std::pair<std::string, std::uint64_t>{" big.bin", 2 * e2e::kBlock + 7},
                                     {" small.txt", 500}}) {
    const fs::path p = src / (who + suffix);
    e2e::write_pattern(p, size, seed++);
    out.push_back({who + suffix, p, who + suffix});
  }
  return out;
}

TEST(PeerRoadNet, TwoSendersToOneReceiverAndOneSenderToTwoReceiversAtOnce) {
  Folders f;
  ASSERT_TRUE(f.make());
  {
    SCOPED_TRACE("two senders, one receiver");
    LocalReceiver rx;
    ASSERT_TRUE(rx.start(f.a, f.home / "dl-a"));
    const auto from_b = files_for(f.home / "src-b", "from b", 1);
    const auto from_c = files_for(f.home / "src-c", "from c", 3);
    SendRun tx_b, tx_c;
    std::thread b([&] { run(tx_b, rx.send_args(f.b, e2e::paths_of(from_b))); });
    std::thread c([&] { run(tx_c, rx.send_args(f.c, e2e::paths_of(from_c))); });
    b.join();
    c.join();
    EXPECT_EQ(tx_b.exit_code, 0) << tx_b.log.text();
    EXPECT_EQ(tx_c.exit_code, 0) << tx_c.log.text();
    EXPECT_EQ(rx.log.events("incoming_session").size(), 2u);
    std::vector<SampleFile> all = from_b;
    all.insert(all.end(), from_c.begin(), from_c.end());
    EXPECT_EQ(e2e::final_names(rx.download).size(), all.size());
    for (const auto& s : all) EXPECT_TRUE(e2e::same_bytes(s.path, rx.download / s.lands_as)) << s.what;
  }
  {
    SCOPED_TRACE("one sender, two receivers");
    LocalReceiver rx_a, rx_c;
    ASSERT_TRUE(rx_a.start(f.a, f.home / "dl2-a"));
    ASSERT_TRUE(rx_c.start(f.c, f.home / "dl2-c"));
    auto core = open_peer_core(f.b);
    ASSERT_TRUE(core) << format_qv_error(core.error());
    const auto to_a = files_for(f.home / "src2-a", "to a", 5);
    const auto to_c = files_for(f.home / "src2-c", "to c", 7);
    LineLog log_a, log_c;
    std::optional<Result<SendStats>> sent_a, sent_c;
    std::thread a([&] {
      sent_a = send_with_core(**core, rx_a.send_args(f.b, e2e::paths_of(to_a)),
                              std::make_shared<JsonSendListener>(writer_into(log_a)));
    });
    std::thread c([&] {
      sent_c = send_with_core(**core, rx_c.send_args(f.b, e2e::paths_of(to_c)),
                              std::make_shared<JsonSendListener>(writer_into(log_c)));
    });
    a.join();
    c.join();
    ASSERT_TRUE(sent_a && *sent_a) << log_a.text();
    ASSERT_TRUE(sent_c && *sent_c) << log_c.text();
    EXPECT_TRUE(e2e::arrived_intact(rx_a.log, to_a, rx_a.download)) << rx_a.log.text();
    EXPECT_TRUE(e2e::arrived_intact(rx_c.log, to_c, rx_c.download)) << rx_c.log.text();
  }
}

// The receiver's data server keeps what arrives in a scratch folder of the
// system's temporary folder. A disk that fills up there ends the file as the
// disk error it is, on both sides and once: the sender hears that the peer
// could not save it, the receiver's user that a file could not be saved.
TEST(PeerRoadNet, AFullDiskUnderTheReceiversScratchFolderEndsTheFileAsOne) {
  Folders f;
  ASSERT_TRUE(f.make());
  const fs::path file = f.home / "src" / "large.bin";
  e2e::write_pattern(file, 16ull << 20, 9);
  LocalReceiver rx;
  ASSERT_TRUE(rx.start(f.a, f.home / "downloads"));
  // The one data server of this process is the receiver's.
  const std::string mine = "qv-dataplane-" + std::to_string(::getpid()) + "-";
  std::vector<fs::path> scratch;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with(mine)) scratch.push_back(e.path());
  }
  ASSERT_EQ(scratch.size(), 1u);
  std::optional<qv::testing::SmallTmpfs> disk(std::in_place, scratch.front(), 4ull << 20);
  if (!disk->mounted()) GTEST_SKIP() << "needs a small disk under the scratch folder: " << disk->why();

  SendRun tx;
  run(tx, rx.send_args(f.b, {file}));
  EXPECT_EQ(tx.exit_code, 1);
  const auto last = tx.log.last();
  ASSERT_TRUE(last && last->contains("error")) << tx.last_text();
  // The receiver's verdict on the control line, or its refusal of the
  // upload, whichever reaches the sender first.
  EXPECT_TRUE((*last)["error"].value("message", "").starts_with("peer could not save: ")) << tx.last_text();
  EXPECT_EQ((*last)["error"]["errorCode"], "E-1803");
  rx.receiver.reset();
  disk.reset();
  std::error_code ec;
  fs::remove(scratch.front(), ec);  // the receiver could not remove its mount point
  const auto failures = rx.log.events("incoming_session_failed");
  ASSERT_EQ(failures.size(), 1u) << rx.log.text();
  EXPECT_EQ(failures[0]["error"]["code"], "Io") << rx.log.text();
  EXPECT_EQ(failures[0]["error"]["errorCode"], "E-1802");
  EXPECT_TRUE(e2e::final_names(rx.download).empty());
}

}  // namespace detail_peer_road_net_test
}  // namespace qv::peer
