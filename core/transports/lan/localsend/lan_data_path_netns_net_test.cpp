// Two hosts in two network namespaces on the real ports: qv-dataplane serve
// in one, qv-dataplane send (the data client) in the other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/netns_pair.h"
#include "testing/temp_dir.h"
#include "testing/file_contents.h"

namespace qv::lan {
namespace {

std::string netns_read_all(const std::filesystem::path& p) {
  return qv::testing::file_text(p);
}

// The first JSON line of `p` that has `member`, waiting up to 20 s for it.
std::optional<nlohmann::json> netns_wait_line(const std::filesystem::path& p, const std::string& member) {
  for (int i = 0; i < 400; ++i) {
    // The file is read afresh in each round because its writer is still appending to it.
    std::istringstream lines(netns_read_all(p));
    std::string line;
    while (std::getline(lines, line)) {
      // With exceptions turned off, text that is not JSON parses to a discarded value, which is
      // not an object. Plain error output and a half-written last line are skipped that way, and
      // the latter is read whole in a later round.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains(member)) return j;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// `mib` MiB whose every 8th byte varies with its position, so a block sent to
// the wrong place shows.
void netns_write_pattern(const std::filesystem::path& file, int mib) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (int m = 0; m < mib; ++m) {
    // The byte is the low 8 bits of m * 131 + i: for m = 1 and i = 8 that is 139. Within a block
    // the values repeat every 256 bytes, while the m term sets neighbouring blocks apart.
    for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>(m * 131 + i);
    out << block;
  }
}

// The last JSON line of `p` for which `pick` holds, waiting up to 20 s for one.
template <class Pick>
std::optional<nlohmann::json> netns_wait_last(const std::filesystem::path& p, Pick pick) {
  for (int i = 0; i < 400; ++i) {
    std::istringstream lines(netns_read_all(p));
    std::string line;
    // Starts empty in each round, and the whole file is scanned before returning, so the newest
    // matching line wins over earlier ones.
    std::optional<nlohmann::json> last;
    while (std::getline(lines, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && pick(j)) last = std::move(j);
    }
    if (last) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// `argv` started in the background with its output (both streams) in `out`.
pid_t netns_spawn(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  // posix_spawnp wants writable char pointers, so they point into this copy. It must not change
  // size or go away before the spawn.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error shares the open file of standard output, and so its write position; opening the
  // file twice would let the streams overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, ptrs[0], &fa, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns an error number and does not set the pid reliably on failure, so -1
  // stands for a failed start.
  return rc == 0 ? pid : -1;
}

// qv-dataplane serve in host a on the real port, fed commands through a fifo.
struct NetnsServer {
  // Null before the server is started and after it is stopped, which lets stop() be called in
  // either state or twice.
  FILE* cmds = nullptr;
  std::filesystem::path out;
  std::string fp;

  void command(const std::string& line) {
    std::fputs((line + "\n").c_str(), cmds);
    // Without the flush the line would stay in the stdio buffer and the server would not see the
    // command.
    std::fflush(cmds);
  }
  void stop() {
    if (cmds == nullptr) return;
    command(R"({"cmd":"stop"})");
    std::fclose(cmds);
    cmds = nullptr;
  }
  // Covers tests that leave early through a failed ASSERT, which would otherwise leave the server
  // running in the background.
  ~NetnsServer() { stop(); }
};

// Returns an empty string on success and the reason otherwise. On success the server's output
// path, command stream and certificate fingerprint are filled in.
std::string netns_start_server(const qv::testing::NetnsHost& host, const std::filesystem::path& bin,
                               const std::filesystem::path& dir, NetnsServer& server) {
  const auto fifo = dir / "cmds";
  server.out = dir / "serve.out";
  // The fifo must exist before the shell command below opens it for the server's input.
  if (::mkfifo(fifo.c_str(), 0600) != 0) return "mkfifo failed";
  const std::string serve = "ip netns exec " + host.ns + " " + bin.string() + " serve --bind 0.0.0.0 --port 53317 < " +
                            fifo.string() + " > " + server.out.string() + " 2>&1 &";
  // Because of the trailing "&" a zero status means just that the shell launched the job.
  // Readiness is learned from the "listening" line.
  if (std::system(serve.c_str()) != 0) return "could not start the server";
  server.cmds = std::fopen(fifo.c_str(), "w");  // meets the server's open of its stdin
  if (server.cmds == nullptr) return "could not open the command fifo";
  auto listening = netns_wait_line(server.out, "listening");
  if (!listening) return "no listening line: " + netns_read_all(server.out);
  // The sender gets this fingerprint as its pin.
  server.fp = (*listening)["tls_cert_fp"];
  return {};
}

TEST(LanDataPathNetns, A256MiBFileArrivesWholeAcrossTwoHosts) {
  auto pair = qv::testing::NetnsPair::create();
  // Skips where the namespaces cannot be set up, so the test does not fail for lack of them.
  if (!pair) GTEST_SKIP() << pair.error();
  // Finds the tool relative to the test's own executable, so the working directory does not
  // matter.
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../testing/qv-dataplane";
  ASSERT_TRUE(std::filesystem::exists(bin)) << bin;
  qv::testing::TempDir dir;
  const auto file = dir.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // 131 is odd, so m * 131 has a different low byte for each of the 256 blocks, and any two
    // swapped blocks change the content.
    for (int m = 0; m < 256; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>(m * 131 + i);
      out << block;
    }
  }
  const auto fifo = dir.path() / "cmds";
  const auto served = dir.path() / "serve.out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string serve = "ip netns exec " + (*pair)->a().ns + " " + bin.string() +
                            " serve --bind 0.0.0.0 --port 53317 < " + fifo.string() + " > " + served.string() +
                            " 2>&1 &";
  ASSERT_EQ(std::system(serve.c_str()), 0);
  FILE* cmds = std::fopen(fifo.c_str(), "w");  // meets the server's open of its stdin
  ASSERT_NE(cmds, nullptr);
  auto listening = netns_wait_line(served, "listening");
  ASSERT_TRUE(listening) << netns_read_all(served);
  const std::string fp = (*listening)["tls_cert_fp"];
  const std::string sid(32, 'a'), key(64, '7'), eph(64, '0');
  const std::string reg = R"({"cmd":"register","session":")" + sid + R"(","key":")" + key + R"(","eph":")" + eph +
                          R"(","owner":")" + std::string(64, 'c') + "\"}\n";
  std::fputs(reg.c_str(), cmds);
  std::fflush(cmds);
  // The registration has to be taken before the sender shows up with this session, so the test
  // waits for its acknowledgement.
  ASSERT_TRUE(netns_wait_line(served, "ok"));

  auto sent = qv::testing::NetnsPair::run_in(
      (*pair)->b(),
      {bin.string(), "send", "https://" + (*pair)->a().ipv4 + ":53317", fp, file.string(), "--session", sid, "--key", key},
      120000);
  EXPECT_TRUE(sent.exited_ok()) << sent.out << sent.err;
  // Shows that the file went by the streamed upload and not by another route.
  EXPECT_NE(sent.out.find(R"({"upload_stream":true})"), std::string::npos) << sent.out;
  auto completed = netns_wait_line(served, "event");
  std::optional<std::string> done_path;
  // Looks for the "completed" event for about 10 s, 200 rounds of 50 ms. Other events may come
  // first, so the kind is compared too.
  for (int i = 0; i < 200 && !done_path; ++i) {
    std::istringstream lines(netns_read_all(served));
    std::string line;
    while (std::getline(lines, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "completed") done_path = j.value("path", "");
    }
    if (!done_path) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done_path) << netns_read_all(served);
  // A plain comparison under EXPECT_TRUE, since EXPECT_EQ would print both 256 MiB strings on a
  // mismatch.
  EXPECT_TRUE(netns_read_all(*done_path) == netns_read_all(file)) << "the file must arrive byte-identical";
  std::fputs("{\"cmd\":\"stop\"}\n", cmds);
  std::fclose(cmds);
}

// The sender is killed part way through a frame; a new session of the same
// owner takes the partial file over, and a new sender started at the
// receiver's committed offset finishes it. Only the cut frame is sent twice.
TEST(LanDataPathNetns, AKilledSenderIsResumedAtTheCommittedOffsetByANewSession) {
  auto pair = qv::testing::NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../testing/qv-dataplane";
  ASSERT_TRUE(std::filesystem::exists(bin)) << bin;
  qv::testing::TempDir dir;
  const auto file = dir.path() / "resume.bin";
  constexpr int kMiB = 64;
  netns_write_pattern(file, kMiB);
  NetnsServer server;
  const auto started = netns_start_server((*pair)->a(), bin, dir.path(), server);
  ASSERT_TRUE(started.empty()) << started;

  // Owner, key and file id are the same for both sessions. Just the session id differs, so the
  // second run can take over the partial file.
  const std::string owner(64, 'c'), key(64, '7'), eph(64, '0'), fid = "0123456789abcdef0123456789abcdef";
  const std::string s1(32, 'a'), s2(32, 'b');
  auto register_session = [&](const std::string& sid) {
    server.command(R"({"cmd":"register","session":")" + sid + R"(","key":")" + key + R"(","eph":")" + eph +
                   R"(","owner":")" + owner + "\"}");
  };
  const std::string url = "https://" + (*pair)->a().ipv4 + ":53317";
  // 4 MiB blocks: 16 frames of 4 length bytes, the block and its 16-byte tag.
  constexpr std::uint64_t kFrame = 4 + (4u << 20) + 16;
  // A frame is 4194324 bytes, so the 64 MiB file makes 16 of them, 67109184 bytes in all.
  constexpr std::uint64_t kSealed = 16 * kFrame;
  // 5 * 4194324 + 1048576 = 22020196, which is past five whole frames and 1 MiB into the sixth.
  constexpr std::uint64_t kCut = 5 * kFrame + (1u << 20);  // a fifth of the sixth frame on the wire

  register_session(s1);
  const auto first_out = dir.path() / "send1.out";
  // Started in the background because this sender pauses at the cut and would not exit by itself.
  const pid_t first = netns_spawn(qv::testing::NetnsPair::in_ns((*pair)->b(), {bin.string(), "send", url, server.fp,
                                                                                file.string(), "--session", s1, "--key",
                                                                                key, "--file-id", fid, "--pause-after",
                                                                                std::to_string(kCut)}),
                                  first_out);
  ASSERT_GT(first, 0);
  // A failed assertion before the kill must not leave the paused sender behind.
  struct ReapOnExit {
    pid_t pid;
    ~ReapOnExit() {
      // A pid of -1 turns this off. Otherwise the process is killed and then waited for, so that
      // no zombie remains.
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reap{first};
  auto paused = netns_wait_last(first_out, [](const nlohmann::json& j) { return j.contains("paused"); });
  ASSERT_TRUE(paused) << netns_read_all(first_out);
  EXPECT_EQ((*paused)["paused"].get<std::uint64_t>(), kCut);
  // Every whole frame that reached the receiver is committed before the kill.
  auto five = netns_wait_last(server.out, [&](const nlohmann::json& j) {
    // The order of the tests matters: "offsets" is looked up on progress lines of this session
    // alone, as indexing a const object by a missing key is not allowed. The awaited value is 5 *
    // 4194324 = 20971620.
    return j.value("event", "") == "progress" && j.value("session", "") == s1 &&
           j["offsets"].value("committed_sealed_offset", std::uint64_t{0}) == 5 * kFrame;
  });
  ASSERT_TRUE(five) << netns_read_all(server.out);
  // SIGKILL cannot be caught, so the sender gets no chance to finish the frame or to say goodbye.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  int status = 0;
  // Once the process is reaped it can send nothing more, so the offset asked for next is not moved
  // by it.
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  // The pid is free for reuse after the wait, so the guard must not signal it again.
  reap.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  server.command(R"({"cmd":"committed","session":")" + s1 + R"(","file":")" + fid + "\"}");
  auto committed = netns_wait_last(server.out, [](const nlohmann::json& j) { return j.value("cmd", "") == "committed"; });
  // Checks that the reply carries an object before the offset is read out of it.
  ASSERT_TRUE(committed && (*committed)["offsets"].is_object()) << netns_read_all(server.out);
  const std::uint64_t resume_at = (*committed)["offsets"]["committed_sealed_offset"].get<std::uint64_t>();
  EXPECT_EQ(resume_at, 5 * kFrame) << "the cut frame is not committed, no whole frame is lost";

  // The new session must be known to the receiver before the second sender uses it.
  register_session(s2);
  auto second = qv::testing::NetnsPair::run_in((*pair)->b(),
                                               {bin.string(), "send", url, server.fp, file.string(), "--session", s2,
                                                "--key", key, "--file-id", fid, "--offset", std::to_string(resume_at)},
                                               120000);
  ASSERT_TRUE(second.exited_ok()) << second.out << second.err;
  EXPECT_NE(second.out.find(R"({"upload_stream":true})"), std::string::npos) << second.out;
  std::optional<std::uint64_t> resent;
  std::istringstream lines(second.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Later lines overwrite earlier ones, so the last reported count is the one compared.
    if (j.is_object() && j.contains("sent")) resent = j["sent"].get<std::uint64_t>();
  }
  ASSERT_TRUE(resent) << second.out;
  // 67109184 - 20971620 = 46137564, which is exactly the 11 frames left.
  EXPECT_EQ(*resent, kSealed - resume_at);
  // Together the runs send 22020196 + 46137564 = 68157760 bytes, 1 MiB more than the sealed file:
  // the part of the sixth frame that was cut off.
  EXPECT_LT(kCut + *resent, kSealed + kFrame) << "both runs together send less than one frame more than the file";

  auto done = netns_wait_last(server.out, [&](const nlohmann::json& j) {
    // Matching the second session shows that the file was completed by it and not under the first
    // one.
    return j.value("event", "") == "completed" && j.value("session", "") == s2 && j.value("file", "") == fid;
  });
  ASSERT_TRUE(done) << netns_read_all(server.out);
  EXPECT_TRUE(netns_read_all((*done)["path"].get<std::string>()) == netns_read_all(file))
      << "the resumed file must arrive byte-identical";
}

}  // namespace
}  // namespace qv::lan
