// Two hosts in two network namespaces on the real ports: qv-dataplane serve
// in one, qv-dataplane send (the data client) in the other.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/netns_pair.h"
#include "testing/temp_dir.h"

namespace qv::lan {
namespace {

std::string netns_read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first JSON line of `p` that has `member`, waiting up to 20 s for it.
std::optional<nlohmann::json> netns_wait_line(const std::filesystem::path& p, const std::string& member) {
  for (int i = 0; i < 400; ++i) {
    std::istringstream lines(netns_read_all(p));
    std::string line;
    while (std::getline(lines, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains(member)) return j;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST(LanDataPathNetns, A256MiBFileArrivesWholeAcrossTwoHosts) {
  auto pair = qv::testing::NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../testing/qv-dataplane";
  ASSERT_TRUE(std::filesystem::exists(bin)) << bin;
  qv::testing::TempDir dir;
  const auto file = dir.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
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
  ASSERT_TRUE(netns_wait_line(served, "ok"));

  auto sent = qv::testing::NetnsPair::run_in(
      (*pair)->b(),
      {bin.string(), "send", "https://" + (*pair)->a().ipv4 + ":53317", fp, file.string(), "--session", sid, "--key", key},
      120000);
  EXPECT_TRUE(sent.exited_ok()) << sent.out << sent.err;
  EXPECT_NE(sent.out.find(R"({"upload_stream":true})"), std::string::npos) << sent.out;
  auto completed = netns_wait_line(served, "event");
  std::optional<std::string> done_path;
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
  EXPECT_TRUE(netns_read_all(*done_path) == netns_read_all(file)) << "the file must arrive byte-identical";
  std::fputs("{\"cmd\":\"stop\"}\n", cmds);
  std::fclose(cmds);
}

}  // namespace
}  // namespace qv::lan
