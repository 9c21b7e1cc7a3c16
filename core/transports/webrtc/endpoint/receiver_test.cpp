/*
 * Runs one receiver reader on an io_context polled by hand, feeding it frames and comparing what
 * it writes to a scripted channel with the answers due. The fixture starts the reader in its
 * constructor; a test then pushes messages into the inbound queue, polls until nothing more can
 * run, and decodes the channel's record. A recording handler stands in for the file side and can
 * be told to refuse. The channel's record, the handler's records and any stream in flight outlive
 * a single feed, so expectations add up within a test unless it clears them.
 */
#include "core/transports/webrtc/endpoint/receiver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/transports/webrtc/dc_frame.h"
#include "testing/log_capture.h"
#include "testing/scripted_webrtc_peer.h"

namespace qv::transports::webrtc {
namespace receiver_test {

namespace asio = boost::asio;
using Bytes = crypto::Bytes;

const ports::FileId kFile = [] {
  ports::FileId f;
  f.fill(0x11);
  return f;
}();

// A handler that takes every block and stream unless told otherwise.
struct RecordingHandler final : WebrtcRecvHandler {
  struct Ingest {
    std::uint64_t offset;
    Bytes bytes;
  };
  std::vector<Ingest> ingests;
  // Empty refuses nothing; of a longer string only the first character counts.
  std::string refuse_ingest_at;  // refuse the block whose first payload byte is this
  std::optional<std::string> refuse_prepare;
  // What begin_stream grants, and so the base of the reader's bound on a sealed frame's length:
  // with 200 here, a length of 200 is taken and one of 217 is refused.
  std::uint32_t block_size = 200;
  std::vector<std::size_t> prepared_files;  // per prepare the handler saw, its file count

  asio::awaitable<RecvOutcome<std::map<std::string, std::string>>> prepare(transfer::PrepareUploadBody body) override {
    prepared_files.push_back(body.files.size());
    if (refuse_prepare) co_return std::unexpected(*refuse_prepare);
    co_return std::map<std::string, std::string>{{"f1", "tok1"}};
  }
  asio::awaitable<RecvOutcome<void>> ingest(ports::FileId, std::string, std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes) override {
    // Recorded before the refusal is decided, so a refused block still counts: frames filled with
    // a, x and b give two ingests when x is refused, as the reader passes on nothing after it.
    ingests.push_back({offset, Bytes(bytes.begin(), bytes.end())});
    // The first four bytes are the length prefix, which the handler receives along with the
    // payload, so index 4 is the first payload byte.
    if (!refuse_ingest_at.empty() && bytes.size() > 4 && bytes[4] == static_cast<std::uint8_t>(refuse_ingest_at[0])) {
      co_return std::unexpected(std::string("engine says no"));
    }
    co_return RecvOutcome<void>{};
  }
  bool offers_upload_stream() override { return true; }
  asio::awaitable<RecvOutcome<std::uint32_t>> begin_stream(ports::FileId, std::string token, std::uint64_t) override {
    if (token == "bad") co_return std::unexpected(std::string("stream-unsupported"));
    co_return block_size;
  }
  void stream_release(ports::FileId) override { ++released; }
  int released = 0;  // streams let go
};

// A sealed block frame: its length, then `len` bytes of `fill`.
Bytes sealed(std::uint32_t len, char fill) {
  // The length goes in big-endian and leaves itself out: sealed(200, 'b') starts 0, 0, 0, 200 and
  // is 204 bytes long.
  Bytes f{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
  f.insert(f.end(), len, static_cast<std::uint8_t>(fill));
  return f;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A whole frame of 104 bytes for tests that cut a stream short: its first 50 bytes are the length
// and 46 of the 100 payload bytes.
const Bytes kHundred = sealed(100, 'a');
Bytes begin_frame(std::string token = "tok1", std::uint64_t offset = 0) {
  return encode_dc_envelope_frame(DcKind::StreamBegin, kFile, offset, token, {});
}
Bytes data_frame(const Bytes& slice) { return encode_dc_frame(DcKind::StreamData, slice); }
Bytes end_frame() { return encode_dc_frame(DcKind::StreamEnd, {}); }

// One message the reader sent, flattened for comparison. A status (kind 4) fills all three fields;
// another kind keeps its body as text in reason, with accepted false whatever that body says.
struct Answer {
  std::uint8_t kind;
  bool accepted;
  std::string reason;
  friend bool operator==(const Answer&, const Answer&) = default;
};
const Answer kOk{4, true, ""};
Answer refused(std::string r) { return {4, false, std::move(r)}; }

class Receiver : public ::testing::Test {
 protected:
  // The peer must be filled in before the spawn, because the reader takes it by value. Its copy
  // shares the channel, queue and watch, so what a test pushes or publishes later still reaches
  // it. The poll runs the reader up to its first wait.
  Receiver() {
    channel->open();
    peer.channel = channel;
    // The capacity limits one feed: the messages are pushed before the context is polled, so
    // nothing empties the queue in between.
    peer.inbound = std::make_shared<InboundQueue>(64);
    peer.ice_failed = std::make_shared<platform::Watch<bool>>(false);
    // The completion handler runs on a plain return and on an exception alike, so a false `ended`
    // rules out both.
    asio::co_spawn(ctx, run_receiver_reader(handler, peer, "s", counters), [this](std::exception_ptr) { ended = true; });
    ctx.poll();
  }
  void feed(const std::vector<Bytes>& messages) {
    for (const auto& m : messages) ASSERT_TRUE(peer.inbound->push_blocking(m));
    // An io_context that ran out of work is stopped, and poll would then return without running
    // anything until it is restarted.
    ctx.restart();
    ctx.poll();
  }
  // Decodes the whole record since it was last cleared, not just the answers to the latest feed.
  std::vector<Answer> answers() const {
    std::vector<Answer> out;
    for (const auto& m : channel->sent) {
      auto f = decode_dc_frame(m);
      if (f->kind == 4) {
        auto s = parse_dc_status(f->body);
        out.push_back(Answer{4, s->accepted, s->reason});
      } else {
        out.push_back(Answer{f->kind, false, std::string(f->body.begin(), f->body.end())});
      }
    }
    return out;
  }

  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<qv::testing::ScriptedChannel> channel = std::make_shared<qv::testing::ScriptedChannel>("quorvane-data");
  std::shared_ptr<ReceiverCounters> counters = std::make_shared<ReceiverCounters>();
  EstablishedPeer peer;
  bool ended = false;
  // Last: pending coroutines go before what they use.
  asio::io_context ctx;
};

TEST_F(Receiver, StreamsAnswerAsTheirCaseSays) {
  // The cases share one reader, so a stream left open by one would change the answers of the next.
  const struct {
    const char* name;
    std::vector<Bytes> messages;
    // A refusal found mid-body appears twice, once when it is found and again as the answer to the
    // stream-end. A frame cut short is only known at the end and appears once.
    std::vector<Answer> answers;
    std::size_t ingests;
    int releases;  // admitted streams let go by the case's messages
  } cases[] = {
      {"a second begin is refused and the first stream goes on",
       {begin_frame(), begin_frame(), data_frame(sealed(100, 'a')), end_frame()},
       {kOk, refused("stream-in-flight"), kOk},
       1, 1},
      {"a zero length is refused as soon as its four bytes are in, and at the end",
       {begin_frame(), data_frame({0, 0}), data_frame({0, 0, 9, 9}), data_frame(sealed(100, 'a')), end_frame()},
       {kOk, refused("truncated-frame-header"), refused("truncated-frame-header")},
       0, 1},
      {"a length above the block size and its tag is refused",
       {begin_frame(), data_frame(sealed(217, 'a')), end_frame()},
       {kOk, refused("truncated-frame-header"), refused("truncated-frame-header")},
       0, 1},
      {"after a refusal a begin is refused until the end took the record",
       {begin_frame(), data_frame({0, 0, 0, 0}), begin_frame(), end_frame(), begin_frame()},
       {kOk, refused("truncated-frame-header"), refused("stream-in-flight"), refused("truncated-frame-header"), kOk},
       0, 1},
      {"data that stops inside a frame ends truncated",
       {begin_frame(), data_frame(Bytes(kHundred.begin(), kHundred.begin() + 50)), end_frame()},
       {kOk, refused("truncated-frame-body")},
       0, 1},
      {"an end without a stream, then a stream",
       {end_frame(), begin_frame(), end_frame()},
       {refused("no-stream-in-flight"), kOk, kOk},
       0, 1},
      {"data without a stream is dropped", {data_frame(sealed(10, 'a')), end_frame()}, {refused("no-stream-in-flight")}, 0, 0},
      {"the handler's refusal of a begin, and a malformed begin",
       {begin_frame("bad"), encode_dc_frame(DcKind::StreamBegin, Bytes(25, 0))},
       {refused("stream-unsupported"), refused("malformed stream-begin envelope")},
       0, 0},
      {"the handler's refusal mid-body is sent at once and at the end",
       {begin_frame(), data_frame(concat({sealed(100, 'a'), sealed(100, 'x'), sealed(100, 'b')})), end_frame()},
       {kOk, refused("engine says no"), refused("engine says no")},
       2, 1},
      {"other kinds and empty messages get no answer",
       {Bytes{}, Bytes{2, '{', '}'}, Bytes{4, 1}, Bytes{8}, Bytes{9}, end_frame()},
       {refused("no-stream-in-flight")},
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the mid-body refusal case sends a frame filled with x, so the setting leaves the others
    // alone.
    handler->refuse_ingest_at = "x";
    // The stream-end that closes the previous case was answered too, and that answer must not
    // count here.
    channel->sent.clear();
    handler->ingests.clear();
    handler->released = 0;
    feed(c.messages);
    EXPECT_EQ(answers(), c.answers);
    EXPECT_EQ(handler->ingests.size(), c.ingests);
    // Checked before the closing stream-end below: in the case that begins again after a refusal,
    // the second stream is still open at this point, so one release is expected, not two.
    EXPECT_EQ(handler->released, c.releases);
    feed({end_frame()});  // whatever the case left in flight ends
  }
  // None of the malformed or refused input above may stop the reader; it has to go on serving the
  // session.
  EXPECT_FALSE(ended);
}

TEST_F(Receiver, SlicesBecomeWholeFramesAtAdvancingOffsets) {
  qv::testing::LogCapture logs;
  const Bytes body = concat({sealed(100, 'a'), sealed(200, 'b')});
  // The body is 104 + 204 = 308 bytes, cut at 3, inside the first length prefix, and at 150, which
  // is 46 bytes into the second frame. The reader has to carry both remainders over to the next
  // slice.
  feed({begin_frame("tok1", 0), data_frame(Bytes(body.begin(), body.begin() + 3)),
        data_frame(Bytes(body.begin() + 3, body.begin() + 150)), data_frame(Bytes(body.begin() + 150, body.end())),
        end_frame()});
  ASSERT_EQ(handler->ingests.size(), 2u);
  EXPECT_EQ(handler->ingests[0].offset, 0u);
  EXPECT_EQ(handler->ingests[0].bytes, sealed(100, 'a'));
  // Offsets advance by the sealed size, prefix included: 0 + 4 + 100 = 104.
  EXPECT_EQ(handler->ingests[1].offset, 104u);
  EXPECT_EQ(handler->ingests[1].bytes, sealed(200, 'b'));
  // One answer for the begin and one for the end; slices that are taken get none.
  EXPECT_EQ(answers(), (std::vector<Answer>{kOk, kOk}));
  bool logged = false;
  for (const auto& e : logs.events()) {
    if (e.message == "webrtc receiver: stream-end") {
      logged = true;
      EXPECT_NE(e.fields.find(" bytes=308 frames=2 leftover=0"), std::string::npos) << e.fields;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(counters->stream_arms.load(), 1u);
}

TEST_F(Receiver, UploadsAndPreparesAreAnsweredInOrder) {
  qv::testing::LogCapture logs;
  handler->refuse_ingest_at = "x";
  const std::string prepare_json =
      R"({"session_id":"00112233445566778899aabbccddeeff","session_pub_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","files":[]})";
  // Six messages but five answers, since the oversized last one is dropped without a reply. The
  // sixth answer belongs to the second feed.
  feed({encode_dc_envelope_frame(DcKind::Upload, kFile, 7, "tok1", sealed(4, 'z')),
        encode_dc_envelope_frame(DcKind::Upload, kFile, 7, "tok1", sealed(4, 'x')),
        encode_dc_frame(DcKind::Upload, Bytes(10, 0)),
        encode_dc_frame(DcKind::Prepare, crypto::as_bytes(std::string_view("not json"))),
        encode_dc_frame(DcKind::Prepare, crypto::as_bytes(prepare_json)),
        Bytes(kDcMessageLimit + 1, 1)});
  // Set only after the first feed has run, because the handler reads it during prepare and would
  // otherwise refuse the valid prepare above as well.
  handler->refuse_prepare = "nearby session rejected by receiver";
  feed({encode_dc_frame(DcKind::Prepare, crypto::as_bytes(prepare_json))});
  const auto got = answers();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], kOk);
  EXPECT_EQ(got[1], refused("engine says no"));
  EXPECT_EQ(got[2], refused("malformed upload envelope"));
  // A prepare is answered with JSON rather than a status. A refusal leaves session_id empty and
  // upload_stream false, even when the body was readable and named its session, as in the last
  // answer.
  EXPECT_EQ(got[3].reason,
            R"({"ok":false,"session_id":"","tokens":{},"reason":"malformed prepare body","upload_stream":false})");
  EXPECT_EQ(got[4].reason,
            R"({"ok":true,"session_id":"00112233445566778899aabbccddeeff","tokens":{"f1":"tok1"},"reason":"","upload_stream":true})");
  EXPECT_EQ(got[5].reason,
            R"({"ok":false,"session_id":"","tokens":{},"reason":"nearby session rejected by receiver","upload_stream":false})");
  EXPECT_EQ(handler->ingests.at(0).offset, 7u);
  // Uploads count on arrival, so the refused and the malformed one are included.
  EXPECT_EQ(counters->per_block.load(), 3u);
  EXPECT_EQ(logs.count("webrtc: oversized datachannel message dropped"), 1u);
}

// A prepare body of `files` one-block files (some 300 bytes each).
std::string prepare_body_of(std::size_t files) {
  std::string json =
      R"({"session_id":"00112233445566778899aabbccddeeff","session_pub_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","files":[)";
  for (std::size_t i = 0; i < files; ++i) {
    if (i > 0) json += ',';
    const std::string hash(64, 'a');
    // Doubled braces are fmt's escape for literal ones. The index, padded to 32 hex digits, gives
    // each file its own id, and a size of 1 fits in one block, hence the single block hash.
    json += fmt::format(
        R"({{"file_id":"{:032x}","file_name":"f{}.bin","size":1,"sha256":"{}","merkle_root":"{}","block_hashes":["{}"],"block_size":4194304}})",
        i, i, hash, hash, hash);
  }
  return json + "]}";
}

// A prepare too long for one message comes in pieces and is answered once,
// at its last piece; one that outgrows its bound is answered with a refusal
// at its last piece without reaching the handler, and the next prepare is
// read afresh.
TEST_F(Receiver, APrepareInPiecesIsAnsweredOnceAtItsLastPiece) {
  const std::string body = prepare_body_of(3'000);
  ASSERT_GT(body.size(), 3 * kDcMessageLimit);
  const auto frames = encode_dc_prepare_frames(body);
  ASSERT_EQ(frames.size(), body.size() / kDcPreparePiece + 1);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    feed({frames[i]});
    EXPECT_TRUE(answers().empty()) << "piece " << i;
  }
  feed({frames.back()});
  ASSERT_EQ(answers().size(), 1u);
  // Kind 2 carries a prepare's answer, so answers() leaves the JSON in reason.
  EXPECT_EQ(answers()[0].kind, 2);
  EXPECT_TRUE(answers()[0].reason.starts_with(R"({"ok":true,)")) << answers()[0].reason;
  EXPECT_EQ(handler->prepared_files, std::vector<std::size_t>{3'000});

  // Past the bound: pieces that never end with a last one, fed in batches
  // the inbound queue holds.
  qv::testing::LogCapture logs;
  Bytes more(kDcPreparePiece + 1, 'x');
  // The first byte of a piece is a flag, not body text: 1 says more follow, 0 marks the last. That
  // is why the buffer is one byte longer than a piece.
  more[0] = 1;
  const Bytes piece = encode_dc_frame(DcKind::PreparePart, more);
  // Counts body bytes without the flag and runs until they exceed the bound by more than a piece,
  // so the body is surely too large before the last piece arrives.
  for (std::size_t sent = 0; sent <= kDcPrepareLimit + kDcPreparePiece;) {
    std::vector<Bytes> batch(32, piece);
    feed(batch);
    sent += batch.size() * kDcPreparePiece;
  }
  Bytes last = more;
  last[0] = 0;
  feed({encode_dc_frame(DcKind::PreparePart, last)});
  ASSERT_EQ(answers().size(), 2u);
  EXPECT_EQ(answers()[1].reason,
            R"({"ok":false,"session_id":"","tokens":{},"reason":"prepare body too large","upload_stream":false})");
  // Logged once, although further pieces may arrive after the bound is passed.
  EXPECT_EQ(logs.count("webrtc receiver: prepare in pieces outgrew its bound"), 1u);

  // Read afresh: a short prepare in two pieces.
  const std::string small = prepare_body_of(1);
  Bytes head{1};
  // The cut after ten bytes falls inside the first key, so neither piece is valid JSON alone and
  // only the joined text can be accepted. Bytes kept from the outgrown prepare would spoil it too.
  head.insert(head.end(), small.begin(), small.begin() + 10);
  Bytes tail{0};
  tail.insert(tail.end(), small.begin() + 10, small.end());
  feed({encode_dc_frame(DcKind::PreparePart, head), encode_dc_frame(DcKind::PreparePart, tail)});
  ASSERT_EQ(answers().size(), 3u);
  EXPECT_TRUE(answers()[2].reason.starts_with(R"({"ok":true,)")) << answers()[2].reason;
  // Two entries for three prepares: the outgrown one never got to the handler.
  EXPECT_EQ(handler->prepared_files, (std::vector<std::size_t>{3'000, 1}));
}

TEST_F(Receiver, AnIceFailureEndsTheReaderWithoutAnsweringTheStreamAndLetsItsFileGo) {
  // Ten bytes are the length prefix and 6 of 100 payload bytes, so the reader is waiting in the
  // middle of a frame when ICE fails.
  feed({begin_frame(), data_frame(Bytes(kHundred.begin(), kHundred.begin() + 10))});
  // Nothing is pushed and the queue stays open, so only this watch can wake the reader.
  peer.ice_failed->publish(true);
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(answers(), (std::vector<Answer>{kOk}));
  // The stream left open goes with the reader: its file takes another.
  EXPECT_EQ(handler->released, 1);
}

}  // namespace receiver_test
}  // namespace qv::transports::webrtc
