/*
 * Checks the protocol code at two levels. The decoder tests run readList and drainFetch over
 * in-memory replies through buffer_source, comparing results, error kinds and exact messages. The
 * socket tests hand one end of a socketpair to an IPCClient while a thread plays the server on the
 * other, which covers cancelling, descriptor ownership and frames arriving back to back. The last
 * test covers connecting to paths that cannot work.
 */
#include "fileprovider/fp_proto.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fileprovider/ipc_client.h"
#include "testing/fp_protocol_golden.h"

namespace qv::fileprovider {
namespace {

namespace golden = testing::fp_golden;
using Kind = FpClientError::Kind;

// Decodes a LIST reply held in memory. `read`, when given, receives the number of bytes consumed,
// whether or not decoding succeeded.
FpClientResult<std::vector<QVClipEntry>> list_of(const std::string& reply, std::size_t* read = nullptr) {
  std::size_t pos = 0;
  auto r = QVProto::readList(buffer_source(reply, pos));
  if (read) *read = pos;
  return r;
}

// Collects a copy of each chunk, since the view is only good during the call. On failure the
// chunks gathered before it are dropped and only the error is returned.
FpClientResult<std::vector<std::string>> chunks_of(const std::string& reply) {
  std::size_t pos = 0;
  std::vector<std::string> chunks;
  auto r = QVProto::drainFetch(buffer_source(reply, pos), [&](std::string_view c) -> FpClientResult<void> {
    chunks.emplace_back(c);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return chunks;
}

TEST(FpClientProto, RequestsAreTheGoldenBytes) {
  EXPECT_EQ(QVProto::listRequest(), golden::kListRequest);
  EXPECT_EQ(QVProto::fetchRequest("ab", 0, 0), golden::kFetchAbWhole);
  // Two bytes of version and request code, 4 of id length, 2 of id and 8 each for offset and
  // length make 24, the count the socket tests below read as one request.
  EXPECT_EQ(QVProto::fetchRequest("ab", 0, 0).size(), 24u);
  EXPECT_EQ(QVProto::fetchRequest("g-1", 100, 50), golden::kFetchRanged);
}

TEST(FpClientProto, GoldenRepliesDecode) {
  std::size_t read = 0;
  auto list = list_of(golden::kListReply + "trailing", &read);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (std::vector<QVClipEntry>{{"g-0", "", "d", 0, true}, {"g-1", "g-0", "a.txt", 5, false}}));
  EXPECT_EQ(read, golden::kListReply.size()) << "nothing after the last entry is read";

  auto chunks = chunks_of(golden::kFetchReply);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(*chunks, (std::vector<std::string>{"hel", "lo"}));

  auto failed = chunks_of(golden::kFetchErrorFrame);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (FpClientError{Kind::remote, "gone"}));
  // The server's refusal of an old version is itself a valid error reply, so it decodes as remote
  // and not as badVersion.
  EXPECT_EQ(list_of(golden::kErrorVersion2).error(), (FpClientError{Kind::remote, "unsupported protocol version 2"}));
}


TEST(FpClientProto, EdgeCasesOfTheReplies) {
  using golden::bytes;
  // `fetch` picks the decoder: true runs the reply through drainFetch, false through readList.
  struct Case {
    const char* what;
    std::string reply;
    bool fetch;
    Kind kind;
    std::string message;
  };
  // Version 3 and status 0: the header that lets decoding go on to the body.
  const std::string ok = bytes({3, 0});
  const Case cases[] = {
      {"version 2, whatever the status", bytes({2, 0}), false, Kind::badVersion,
       "quorvane speaks protocol version 2, this extension speaks 3"},
      {"status 2", bytes({3, 2}), false, Kind::badFrame, "quorvane sent an unknown frame (2)"},
      {"oversized chunk", ok + bytes({0}) + golden::le32(1'048'577), true, Kind::tooLarge,
       "quorvane sent an oversized chunk (1048577 bytes)"},
      {"oversized string", ok + golden::le32(1) + golden::le32(1'048'577), false, Kind::tooLarge,
       "quorvane sent an oversized chunk (1048577 bytes)"},
      {"cut right after the header", ok, true, Kind::streamEndedEarly,
       "quorvane stopped sending before the file was complete"},
      {"cut between frames", ok + bytes({0}) + golden::le32(1) + "x", true, Kind::streamEndedEarly,
       "quorvane stopped sending before the file was complete"},
      {"cut inside a frame", ok + bytes({0}) + golden::le32(4) + "xy", true, Kind::truncated, "quorvane sent a truncated reply"},
      {"unknown frame tag", ok + bytes({7}), true, Kind::badFrame, "quorvane sent an unknown frame (7)"},
      {"count promises more than there is", ok + golden::le32(2) + golden::le32(1) + "a" + golden::le32(0) + golden::le32(1) + "n" + std::string(8, '\0') +
                                               bytes({0}),
       false, Kind::truncated, "quorvane sent a truncated reply"},
      {"name not utf-8", ok + golden::le32(1) + golden::le32(1) + "a" + golden::le32(0) + golden::le32(1) + "\xff" + std::string(8, '\0') + bytes({0}),
       false, Kind::notUTF8, "quorvane sent a malformed string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FpClientError err;
    if (c.fetch) {
      auto r = chunks_of(c.reply);
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = list_of(c.reply);
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_EQ(err.kind, c.kind);
    EXPECT_EQ(err.message, c.message);
  }
}

TEST(FpClientProto, LimitsAndOddValuesThatPass) {
  using golden::bytes;
  const std::string ok = bytes({3, 0});
  // A string of exactly 1 MiB is read; an isDir byte of 2 is a folder.
  const std::string big(1'048'576, 'n');
  // One entry with id "a", an empty parent, the big name, eight zero bytes of size and the folder
  // byte.
  auto list = list_of(ok + golden::le32(1) + golden::le32(1) + "a" + golden::le32(0) + golden::le32(big.size()) + big + std::string(8, '\0') + bytes({2}));
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->at(0).name.size(), big.size());
  EXPECT_TRUE(list->at(0).isDir);
  // An empty data frame (the server's keep-alive) reaches the consumer and the fetch goes on.
  auto chunks = chunks_of(ok + bytes({0}) + golden::le32(0) + bytes({0}) + golden::le32(2) + "ab" + bytes({1}));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(*chunks, (std::vector<std::string>{"", "ab"}));
  EXPECT_EQ(list_of(ok + golden::le32(0))->size(), 0u);
}

// The fetch blocks on this thread, so the cancel has to come from another one.
TEST(FpClientProto, CancelUnblocksAReadAndTheDescriptorClosesOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto client = IPCClient::adopt(sv[0]);
  std::thread canceller([&] {
    // Once the request is out the fetch blocks for the reply's header, which never comes.
    char request[24];
    std::size_t got = 0;
    // A stream socket may deliver the 24 request bytes in pieces, so the loop gathers them until
    // the request is whole.
    while (got < sizeof request) {
      const ssize_t n = ::read(sv[1], request + got, sizeof request - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The pause gives the fetch time to move from writing its request to waiting for the reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->cancel();
  });
  auto r = client->fetch("ab", 0, 0, [](std::string_view) -> FpClientResult<void> { return {}; });
  // The join comes before the assertions: a fatal one returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  // The shut-down socket looks like a stream cut inside the header, hence truncated and not
  // streamEndedEarly.
  EXPECT_EQ(r.error().kind, Kind::truncated);
  client->cancel();  // after the request: only shuts down again
  client.reset();
  // adopt took over the descriptor, so destroying the client must close it. The test itself closes
  // only the other end.
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1) << "the client closed its descriptor";
  EXPECT_EQ(errno, EBADF);
  ::close(sv[1]);
}

// A reply written at once lets one receive take a frame's data and the next
// frame's head together; whatever the sizes, every byte is handed on once,
// through the decoder's buffer or straight into the caller's room.
TEST(FpClientProto, FramesReadBackToBackArriveWholeWhateverTheirSizes) {
  // The sizes sit on and beside 65536, reach the 1048576 limit, and mix in tiny and empty frames,
  // so that frame heads fall at many different places in the received bytes.
  const std::vector<std::vector<std::size_t>> cases = {
      {65536}, {65536, 5}, {300000, 1, 70000}, {65535, 65537, 65536}, {1048576, 3}, {262144, 262144, 75712}, {0, 70000, 0, 2}};
  for (const bool into_room : {false, true}) {
    for (const auto& sizes : cases) {
      const std::string what = fmt::format("{} frames, the first {}{}", sizes.size(), sizes[0], into_room ? ", into a room" : "");
      std::string reply = golden::bytes({0x03, 0x00});
      std::vector<std::string> sent;
      std::size_t total = 0;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Each frame is filled with its own letter, 'a' for the first and 'b' for the second, so
        // bytes that land in the wrong frame show up in the comparison.
        sent.push_back(std::string(sizes[i], static_cast<char>('a' + i)));
        reply += golden::bytes({0x00}) + golden::le32(static_cast<std::uint32_t>(sizes[i])) + sent.back();
        total += sizes[i];
      }
      reply += golden::bytes({0x01});
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      // The server needs its own thread: a reply of over a megabyte may not fit the socket's
      // buffers, so its writes can block until the client reads.
      std::thread server([&] {
        char request[24];
        for (std::size_t got = 0; got < sizeof request;) {
          const ssize_t n = ::read(sv[1], request + got, sizeof request - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        // A write may take only part of the reply, so it resumes at the first unsent byte.
        for (std::size_t at = 0; at < reply.size();) {
          const ssize_t n = ::write(sv[1], reply.data() + at, reply.size() - at);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      });
      auto client = IPCClient::adopt(sv[0]);
      std::vector<std::string> got;
      // The room is one block for all frames together. `filled` marks where the next frame belongs
      // and moves on only once the consumer has seen the chunk.
      std::string room(total, '\0');
      std::size_t filled = 0;
      bool outside_room = false;
      auto r = client->fetch(
          "ab", 0, 0,
          [&](std::string_view c) -> FpClientResult<void> {
            // Empty chunks are left out of the address check, as no room was requested for them
            // and they point into the decoder's own buffer.
            if (into_room && !c.empty()) {
              outside_room |= c.data() != room.data() + filled;
              filled += c.size();
            }
            got.emplace_back(c);
            return {};
          },
          into_room ? QVProto::Room([&](std::size_t n) -> FpClientResult<char*> {
            EXPECT_GT(n, 0u) << "no room is asked for a keep-alive";
            return room.data() + filled;
          })
                    : QVProto::Room());
      // Joined and closed before the first fatal assertion, so a failed fetch leaves neither a
      // running thread nor an open descriptor behind.
      server.join();
      ::close(sv[1]);
      ASSERT_TRUE(r) << r.error().message << " (" << what << ")";
      EXPECT_EQ(got, sent) << what;
      EXPECT_FALSE(outside_room) << what << ": a chunk was handed on from elsewhere than its room";
      // With a room, the frames must also lie end to end in the caller's memory, without gaps or
      // overlaps.
      if (into_room) EXPECT_EQ(room, fmt::format("{}", fmt::join(sent, ""))) << what;
    }
  }
}

TEST(FpClientProto, ARoomThatCannotBeGivenEndsTheFetchWithItsError) {
  std::size_t pos = 0;
  int consumed = 0;
  auto r = QVProto::drainFetch(
      buffer_source(golden::kFetchReply, pos),
      [&](std::string_view) -> FpClientResult<void> {
        ++consumed;
        return {};
      },
      [](std::size_t) -> FpClientResult<char*> { return std::unexpected(FpClientError{Kind::consumer, "no room"}); });
  EXPECT_EQ(r.error(), (FpClientError{Kind::consumer, "no room"}));
  // The room is requested before the frame's data is read, so its failure leaves nothing to hand
  // on.
  EXPECT_EQ(consumed, 0);
}

TEST(FpClientProto, ConnectFailuresSayWhy) {
  desktop::fpipc::FileProviderTimings t;
  EXPECT_EQ(IPCClient::connect("", t).error().message, "quorvane is not installed correctly (no app group)");
  // The slash and 107 letters make 108 bytes. That fills a Linux socket address's path field and
  // leaves no place for the terminating zero.
  EXPECT_EQ(IPCClient::connect("/" + std::string(107, 'x'), t).error().message,
            "quorvane's socket path is too long (108 bytes)");
  auto missing = IPCClient::connect("/nonexistent/quorvane/fileprovider.sock", t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::unreachable);
  // Only the start of the message is compared; the part in parentheses is left open.
  EXPECT_TRUE(missing.error().message.starts_with("quorvane is not running (")) << missing.error().message;
}

}  // namespace
}  // namespace qv::fileprovider
