/*
 * Pins the exact text of a send's last line and of some listener lines, with a vector standing in
 * for standard output. Comparing whole strings also catches a change in member order.
 */
#include "testing/qv-peer/peer_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::peer {
namespace detail_peer_lines_test {

// The last line is what scripts and tests read: its members and their order
// are fixed.
TEST(PeerLines, LastLineOfASend) {
  EXPECT_EQ(done_line(12, 0.5), R"({"done":true,"bytes":12,"secs":0.5})");
  EXPECT_EQ(done_line(12, 0.5, "server-p2p"), R"({"done":true,"bytes":12,"secs":0.5,"lane":"server-p2p"})");
  EXPECT_EQ(done_line(12, 0.5, "server-p2p", "relay/host"),
            R"({"done":true,"bytes":12,"secs":0.5,"lane":"server-p2p","pair":"relay/host"})");
  // The error must be a nested object; a quoted string would fail here.
  EXPECT_EQ(failed_line(QvError(ErrorKind::InvalidArgument, "empty file")),
            R"({"done":false,"error":{"code":"InvalidArgument","message":"empty file","errorCode":"E-1001"}})");
}

TEST(PeerLines, ListenerCallsAreOneLineEachAndConfirmedFilesAreCounted) {
  std::vector<std::string> out;
  // Both listeners share this writer, so out holds their lines in call order.
  auto lines = std::make_shared<LineWriter>([&](const std::string& l) { out.push_back(l); });
  JsonSendListener send(lines);
  send.on_file_completed("s", "f1");
  // The byte \xff is never valid in UTF-8, so this call would throw if text_of used the strict
  // handler.
  send.on_session_failed("s", QvError(ErrorKind::Io, "bad\xff"));
  JsonReceiveListener receive(lines);
  receive.on_incoming_file_completed("s", "f1", "/dl/a b.txt");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], R"({"event":"file_completed","session_id":"s","file_id":"f1"})");
  // Ill-formed UTF-8 is replaced, never thrown.
  EXPECT_NE(out[1].find("\"event\":\"session_failed\""), std::string::npos) << out[1];
  EXPECT_EQ(out[2], R"({"event":"incoming_file_completed","session_id":"s","file_id":"f1","saved_path":"/dl/a b.txt"})");
  // Only the send listener's completion counts; the failed session adds nothing.
  EXPECT_EQ(send.completed_files(), (std::set<std::string>{"f1"}));
}

}  // namespace detail_peer_lines_test
}  // namespace qv::peer
