/*
 * Checks parse_peer_args from the outside, on whole command lines built by line(). One test runs a
 * table of refused lines and compares the exact message, so a change of wording in the parser has
 * to be made here too. The other reads accepted lines for send, receive and wifi-link, and looks
 * at the fields they set and at some that must stay unset. The parser gets its words directly, so
 * no shell splitting or quoting is involved.
 */
#include "testing/qv-peer/peer_args.h"

#include <gtest/gtest.h>

namespace qv::peer {
namespace detail_peer_args_test {

// As long as a device id has to be and made of a lowercase hex digit, so --to accepts it.
const std::string kId(64, 'a');

// Puts the program name in front, so that the first word given lands at argv[1], where the parser
// looks for the verb.
std::vector<std::string> line(std::initializer_list<const char*> words) {
  std::vector<std::string> v{"qv-peer"};
  for (const char* w : words) v.emplace_back(w);
  return v;
}

TEST(PeerArgs, RefusesWhatTheVerbsCannotRun) {
  struct Case {
    std::vector<std::string> argv;
    std::string why;
  };
  // Several lines break more than one rule, and the expected text pins which is reported first.
  // "--dial peer:1" also lacks the group options, yet the bad address wins because values are
  // judged inside the loop; --listen with --dial wins over the same missing options because that
  // check comes first after it. 65536 is one above the highest port.
  const Case cases[] = {
      {line({}), "unknown verb or wrong number of arguments"},
      {line({"provision", "d"}), "unknown verb or wrong number of arguments"},
      {line({"receive"}), "receive needs a data folder"},
      {line({"receive", "d", "--data-port", "65536"}), "bad port: 65536"},
      {line({"receive", "d", "--download"}), "--download needs a value"},
      {line({"receive", "d", "--wat"}), "unknown option: --wat"},
      {line({"receive", "d", "--bind", "example.org"}), "bad bind address: example.org"},
      {line({"send", "d", "f"}), "send needs one of --to, --addr and --awdl-medium"},
      {line({"send", "d", "--to", kId.c_str(), "--addr", "127.0.0.1:1", "f"}),
       "send needs one of --to, --addr and --awdl-medium"},
      {line({"send", "d", "--addr", "127.0.0.1:1", "--awdl-medium", "m", "f"}),
       "send needs one of --to, --addr and --awdl-medium"},
      {line({"send", "d", "--awdl-ip", "10.0.0.1", "f"}), "--awdl-ip needs --awdl-medium"},
      {line({"send", "d", "--awdl-medium", "m", "--awdl-ip", "host", "f"}), "bad AWDL address: host"},
      {line({"receive", "d", "--awdl-data-port", "5"}), "--awdl-data-port needs --awdl-medium"},
      {line({"send", "d", "--addr", "127.0.0.1:1"}), "send needs at least one file"},
      {line({"send", "d", "--addr", "localhost:1", "f"}), "bad address (HOST:PORT): localhost:1"},
      {line({"send", "d", "--to", "ABC", "f"}), "bad device id: ABC"},
      {line({"send", "d", "--addr", "127.0.0.1:1", "--find-timeout-ms", "x", "f"}), "bad timeout: x"},
      {line({"send", "d", "--addr", "127.0.0.1:1", "--silence-ms", "0", "f"}), "bad silence bound: 0"},
      {line({"receive", "d", "--flip-channel-message", "0"}), "bad message number: 0"},
      {line({"receive", "d", "--server", "https://127.0.0.1:1/ws"}), "bad signalling URL: https://127.0.0.1:1/ws"},
      {line({"receive", "d", "--ca", "ca.pem"}), "--ca needs --server"},
      {line({"send", "d", "--to", kId.c_str(), "--ca", "ca.pem", "f"}), "--ca needs --server"},
      {line({"send", "d", "--to", kId.c_str(), "--server"}), "--server needs a value"},
      {line({"wifi-link", "d", "--group-ns", "n", "--group-if", "i", "--wifi-medium", "m"}),
       "wifi-link needs one of --listen and --dial"},
      {line({"wifi-link", "d", "--listen", "10.0.0.1:1", "--dial", "10.0.0.2:1"}), "wifi-link needs one of --listen and --dial"},
      {line({"wifi-link", "d", "--dial", "10.0.0.2:1", "--group-ns", "n"}),
       "wifi-link needs --group-ns, --group-if and --wifi-medium"},
      {line({"wifi-link", "d", "--dial", "peer:1"}), "bad address (IP:PORT): peer:1"},
      {line({"wifi-link", "d", "--dial", "10.0.0.2:1", "--wifi-liveness-ms", "0"}), "bad interval: 0"},
      {line({"wifi-link", "d", "--dial", "10.0.0.2:1", "--group-ns", "n", "--group-if", "i", "--wifi-medium", "m",
             "--awdl-ip", "10.0.0.1"}),
       "--awdl-ip needs --awdl-medium"},
  };
  for (const Case& c : cases) {
    // The cases share the same assertions, so the trace is what tells which command line failed.
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    auto parsed = parse_peer_args(c.argv);
    // Stops the test here if a line was accepted, since std::get on the wrong alternative would
    // throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), c.why);
  }
}

TEST(PeerArgs, ReadsSendAndReceive) {
  // Files stand before and after the options, and must come out in the order given. The space in
  // the first name survives because it is a single word, and the brackets set the IPv6 address
  // apart from its port.
  auto send = parse_peer_args(line({"send", "d", "a b.txt", "--addr", "[::1]:53318", "--data-port", "4000", "c"}));
  ASSERT_TRUE(std::holds_alternative<PeerArgs>(send));
  const auto& s = std::get<SendArgs>(std::get<PeerArgs>(send));
  EXPECT_EQ(s.files, (std::vector<std::filesystem::path>{"a b.txt", "c"}));
  // Must be an ASSERT: the lines below dereference the optional.
  ASSERT_TRUE(s.addr);
  EXPECT_EQ(s.addr->port(), 53318);
  EXPECT_TRUE(s.addr->address().is_v6());
  EXPECT_EQ(s.peer_data_port, 4000);

  auto to = parse_peer_args(line({"send", "d", "--to", kId.c_str(), "f"}));
  // The nested std::get mirrors the nested result: the outer picks success over an error text, the
  // inner the verb. A wrong alternative throws, which also fails the test.
  EXPECT_EQ(std::get<SendArgs>(std::get<PeerArgs>(to)).to_device_id, kId);
  EXPECT_FALSE(std::get<SendArgs>(std::get<PeerArgs>(to)).silence_ms);
  auto quiet = parse_peer_args(line({"send", "d", "--to", kId.c_str(), "--silence-ms", "2500", "f"}));
  EXPECT_EQ(std::get<SendArgs>(std::get<PeerArgs>(quiet)).silence_ms, 2500u);
  auto relayed = parse_peer_args(line({"send", "d", "--to", kId.c_str(), "--server", "ws://127.0.0.1:9/ws", "f"}));
  EXPECT_EQ(std::get<SendArgs>(std::get<PeerArgs>(relayed)).server, "ws://127.0.0.1:9/ws");
  // Shows that the URL was consumed as the value of --server and did not slip into the files.
  EXPECT_EQ(std::get<SendArgs>(std::get<PeerArgs>(relayed)).files, std::vector<std::filesystem::path>{"f"});
  auto relay_rx = parse_peer_args(line({"receive", "d", "--server", "wss://s:1/ws", "--ca", "ca.pem"}));
  EXPECT_EQ(std::get<ReceiveArgs>(std::get<PeerArgs>(relay_rx)).server, "wss://s:1/ws");
  EXPECT_EQ(std::get<ReceiveArgs>(std::get<PeerArgs>(relay_rx)).ca, std::filesystem::path("ca.pem"));

  auto receive = parse_peer_args(line({"receive", "d", "--download", "dl", "--control-port", "0", "--bind", "127.0.0.1"}));
  const auto& r = std::get<ReceiveArgs>(std::get<PeerArgs>(receive));
  EXPECT_EQ(r.download_dir, std::filesystem::path("dl"));
  // A given 0 is a value of its own: an unset optional would not compare equal to it, and the data
  // port, which was not given, stays unset.
  EXPECT_EQ(r.control_port, 0);
  EXPECT_FALSE(r.data_port);
  EXPECT_EQ(r.bind_ip, "127.0.0.1");
  EXPECT_FALSE(r.awdl);

  // The address comes before the medium on purpose here: the later option must fill the struct the
  // first one created, not replace it and bring back the default address.
  auto awdl_rx = parse_peer_args(
      line({"receive", "d", "--awdl-ip", "10.77.0.2", "--awdl-medium", "m", "--awdl-data-port", "7"}));
  const auto& ar = std::get<ReceiveArgs>(std::get<PeerArgs>(awdl_rx));
  ASSERT_TRUE(ar.awdl);
  EXPECT_EQ(ar.awdl->medium, std::filesystem::path("m"));
  EXPECT_EQ(ar.awdl->ip, "10.77.0.2");
  EXPECT_EQ(ar.awdl_data_port, 7);
  auto awdl_tx = parse_peer_args(line({"send", "d", "--awdl-medium", "m", "f"}));
  const auto& at = std::get<SendArgs>(std::get<PeerArgs>(awdl_tx));
  ASSERT_TRUE(at.awdl);
  // No --awdl-ip was given, so the default from AwdlArgs must show through.
  EXPECT_EQ(at.awdl->ip, "127.0.0.1");
  EXPECT_FALSE(at.addr);

  // Takes both medium options at once with different folders, so a mix-up between --wifi-medium
  // and --awdl-medium would show in the AWDL medium below.
  auto link = parse_peer_args(line({"wifi-link", "d", "--dial", "10.0.0.2:1", "--group-ns", "n", "--group-if", "i",
                                    "--wifi-medium", "m", "--awdl-medium", "am", "--awdl-ip", "10.0.0.1"}));
  const auto& w = std::get<WifiLinkArgs>(std::get<PeerArgs>(link));
  ASSERT_TRUE(w.awdl);
  EXPECT_EQ(w.awdl->medium, std::filesystem::path("am"));
  EXPECT_EQ(w.awdl->ip, "10.0.0.1");
}

}  // namespace detail_peer_args_test
}  // namespace qv::peer
