/*
 * Pins the line form of control messages with tables of literal JSON lines and error texts, so a
 * change in spelling, field order or wording fails here. Messages go through encode_control_line
 * and lines through decode_control_line, parse_control_line or peek_control_type, and the result
 * is compared with the text written in the table. Where a decoded message has to be compared or
 * shown as text, reencode turns it back into a line. The tests share only constant strings and two
 * pure helpers, so they can run in any order. Inside the loops an ASSERT guards each result before
 * it is dereferenced, and SCOPED_TRACE names the case that failed.
 */
#include "core/wires/control/control_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace qv::wires {
namespace {

// 32 lowercase hex characters, the form that the checks after decoding demand of a sessionId. It
// also stands in for file ids, nonces and challenges, where the tests need some valid text and not
// a particular value.
const std::string kSid = "0123456789abcdef0123456789abcdef";
// 64 characters that are lowercase hex digits as well. It differs from kMac in its letter, so a
// line that swapped a device id with a proof would not match.
const std::string kDev = std::string(64, 'd');
const std::string kMac = std::string(64, 'c');

// A failed encode comes back as marker text instead of an error. The marker starts with "<" and so
// can never equal a JSON line, which lets callers use the result directly in EXPECT_EQ or in a
// failure message without checking it first.
std::string reencode(const ControlMessage& m) {
  auto r = encode_control_line(m);
  return r ? *r : "<encode failed: " + r.error().text + ">";
}

// The descriptor has a size of 0 yet lists two block hashes. The codec carries both as they are
// and does not compare them. The clone test counts on there being exactly two hashes.
NearbyFileDesc sample_file() {
  return NearbyFileDesc{.file_id = kSid,
                        .file_name = "photo.jpg",
                        .size = 0,
                        .sha256 = "aa",
                        .merkle_root = "bb",
                        .block_hashes = {"aa", "cc"},
                        .block_size = 4194304};
}

// Kinds written and read back: the line bytes are the wire contract.
TEST(ControlLineCodec, RoundTripsMessagesToExactBytes) {
  struct Case {
    ControlMessage msg;
    std::string line;
  };
  // The five members each session-hello line here must carry, without the surrounding braces, so
  // that a case can put the tag before them and optional members after them. The order is the
  // declared field order, which the writer follows.
  const std::string five = R"("sessionId":")" + kSid + R"(","deviceCert":"","ephPub":"E","tlsCertFp":"F","ephSig":"G")";
  // The optional fields stay unset, and the expected line shows that the writer leaves them out.
  // The empty deviceCert is a plain text field, so it is still written as "".
  const SessionHello minimal_hello{.session_id = kSid, .device_cert = "", .eph_pub = "E", .tls_cert_fp = "F", .eph_sig = "G"};
  SessionHello full_hello = minimal_hello;
  // Fills in the optional members as well, so the expected line fixes their order after ephSig:
  // files, kex, tier, compat, transferId.
  full_hello.device_cert = "CERT";
  full_hello.files = std::vector<NearbyFileDesc>{sample_file()};
  full_hello.kex = true;
  full_hello.tier = PeerTier::Friend;
  full_hello.compat = 2;
  full_hello.transfer_id = "t1";
  SessionHello empty_files_hello = minimal_hello;
  // A list that is present but empty is different from an absent one: this gives "files":[] on the
  // line, while minimal_hello gives no files member. Both must survive the trip back, since the
  // decoded message is compared with the original.
  empty_files_hello.files = std::vector<NearbyFileDesc>{};
  empty_files_hello.tier = PeerTier::SameAccount;

  const std::vector<Case> cases = {
      {LinkPing{}, R"({"type":"link-ping"})"},
      {LinkPong{}, R"({"type":"link-pong"})"},
      {ReconnectHello{}, R"({"type":"reconnect-hello"})"},
      {ClipboardHello{}, R"({"type":"clipboard-hello"})"},
      {QuickShareEnd{}, R"({"type":"quick-share-end"})"},
      {Cancel{.session_id = kSid}, R"({"type":"cancel","sessionId":")" + kSid + R"("})"},
      {Cancel{.session_id = kSid, .reason = "user"}, R"({"type":"cancel","sessionId":")" + kSid + R"(","reason":"user"})"},
      {Cancel{.session_id = "s", .reason = std::string("q\"b\\s\nc\x01\x7f\xc3\xa9\xf0\x9f\x98\x80")},
       "{\"type\":\"cancel\",\"sessionId\":\"s\",\"reason\":\"q\\\"b\\\\s\\nc\\u0001\x7f\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {minimal_hello, R"({"type":"session-hello",)" + five + "}"},
      {full_hello,
       R"({"type":"session-hello","sessionId":")" + kSid +
           R"(","deviceCert":"CERT","ephPub":"E","tlsCertFp":"F","ephSig":"G","files":[{"fileId":")" + kSid +
           R"(","fileName":"photo.jpg","size":0,"sha256":"aa","merkleRoot":"bb","blockHashes":["aa","cc"],"blockSize":4194304}],"kex":true,"tier":"friend","compat":2,"transferId":"t1"})"},
      {empty_files_hello, R"({"type":"session-hello",)" + five + R"(,"files":[],"tier":"same-account"})"},
      {SessionAck{.session_id = kSid, .accept = false, .reject = SessionReject{.reason = "kex-lane-unsupported"}},
       R"({"type":"session-ack","sessionId":")" + kSid +
           R"(","deviceCert":"","ephPub":"","accept":false,"tlsCertFp":"","ephSig":"","reject":{"reason":"kex-lane-unsupported"}})"},
      {SessionAck{.session_id = kSid,
                  .device_cert = "C",
                  .eph_pub = "E",
                  .accept = true,
                  .tls_cert_fp = "F",
                  .eph_sig = "G",
                  .reject = SessionReject{.reason = "r", .tier = PeerTier::Paired}},
       R"({"type":"session-ack","sessionId":")" + kSid +
           R"(","deviceCert":"C","ephPub":"E","accept":true,"tlsCertFp":"F","ephSig":"G","reject":{"reason":"r","tier":"paired"}})"},
      {SessionAck{.session_id = kSid,
                  .accept = false,
                  .reject = SessionReject{.reason = "not-enough-space", .need_bytes = 1ull << 40, .free_bytes = 0}},
       R"({"type":"session-ack","sessionId":")" + kSid +
           R"(","deviceCert":"","ephPub":"","accept":false,"tlsCertFp":"","ephSig":"","reject":{"reason":"not-enough-space","needBytes":1099511627776,"freeBytes":0}})"},
      {ProbeProof{.session_id = kSid, .nonce = kSid, .proof = kMac},
       R"({"type":"probe-proof","sessionId":")" + kSid + R"(","nonce":")" + kSid + R"(","proof":")" + kMac + R"("})"},
      {ProbeAck{.session_id = kSid, .ok = false}, R"({"type":"probe-ack","sessionId":")" + kSid + R"(","ok":false,"ackProof":""})"},
      {ProbeAck{.session_id = kSid, .ok = true, .ack_proof = kMac},
       R"({"type":"probe-ack","sessionId":")" + kSid + R"(","ok":true,"ackProof":")" + kMac + R"("})"},
      {Candidates{.session_id = kSid}, R"({"type":"candidates","sessionId":")" + kSid + R"(","candidates":[]})"},
      {Candidates{.session_id = kSid,
                  .candidates = {Candidate{"lan-host", "192.168.1.20:53318"}, Candidate{"other", "x"}},
                  .transfer_id = "t"},
       R"({"type":"candidates","sessionId":")" + kSid +
           R"(","candidates":[{"kind":"lan-host","addr":"192.168.1.20:53318"},{"kind":"other","addr":"x"}],"transferId":"t"})"},
      {UnknownPeer{.session_id = ""}, R"({"type":"unknown-peer","sessionId":""})"},
      {MtuAdv{.rx_mtu = 185}, R"({"type":"mtu-adv","rxMtu":185})"},
      {MtuAdv{.rx_mtu = 65535, .link_nonce = kSid, .compat = 2},
       R"({"type":"mtu-adv","rxMtu":65535,"linkNonce":")" + kSid + R"(","compat":2})"},
      {SealSalt{.payload = {.salt = "00ff"}}, R"({"type":"seal-salt","salt":"00ff"})"},
      {SealSalt{.payload = {.salt = "00ff", .mac = kMac, .fresh = 18446744073709551615u}},
       R"({"type":"seal-salt","salt":"00ff","mac":")" + kMac + R"(","fresh":18446744073709551615})"},
      {ReconnectChallenge{.challenge = kSid, .claimed_device_id = kDev, .opener_proof = kMac},
       R"({"type":"reconnect-challenge","challenge":")" + kSid + R"(","claimedDeviceId":")" + kDev +
           R"(","openerProof":")" + kMac + R"("})"},
      {ReconnectProof{.proof = kMac}, R"({"type":"reconnect-proof","proof":")" + kMac + R"("})"},
      {ReconnectProof{.proof = kMac, .responder_challenge = kSid},
       R"({"type":"reconnect-proof","proof":")" + kMac + R"(","responderChallenge":")" + kSid + R"("})"},
      {ReconnectConfirm{.proof = kMac}, R"({"type":"reconnect-confirm","proof":")" + kMac + R"("})"},
      {LinkOpener{.claimed_device_id = kDev, .proof = kMac},
       R"({"type":"link-opener","claimedDeviceId":")" + kDev + R"(","proof":")" + kMac + R"("})"},
      {Sealed{.payload = {.frame = "UVMCAQ-_"}}, R"({"type":"sealed","frame":"UVMCAQ-_"})"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto enc = encode_control_line(c.msg);
    ASSERT_TRUE(enc) << enc.error().text;
    EXPECT_EQ(*enc, c.line);
    // Decodes the literal line and not the encoder's output. Each direction is thus held to the
    // table by itself, and a matching mistake in both writer and reader cannot cancel out.
    auto dec = decode_control_line(c.line);
    ASSERT_TRUE(dec) << dec.error().text;
    // Compares whole messages, so a field that decoded wrongly but happened to print the same
    // would still be caught. The re-encoded line is there only to make a failure readable.
    EXPECT_TRUE(*dec == c.msg) << reencode(*dec);
  }
}

// Lines that decode but are not in the writer's form: what the decoder makes of them.
TEST(ControlLineCodec, DecodesLenientFormsToTheirCanonicalLine) {
  struct Case {
    std::string line;
    // The line the decoded message gives when written again. It shows which members were kept,
    // which were dropped, and that fields return to their declared order.
    std::string canonical;
  };
  // The session id is just "s" here. That works because session-hello has no check after decoding,
  // so the length of the id is not judged.
  const std::string five = R"("sessionId":"s","deviceCert":"","ephPub":"E","tlsCertFp":"F","ephSig":"G")";
  // The result expected whenever an optional member was null, false or not understood: such a
  // member leaves the field at its default, and the writer omits it.
  const std::string hello = R"({"type":"session-hello",)" + five + "}";
  // Leniency depends on the field. An unknown tier such as "Friend" or 7 reads as no tier, and
  // null reads as absent for optional fields. In the array form the position decides:
  // ["mtu-adv",185,null,2] gives rxMtu 185, no linkNonce and compat 2, so the null is needed to
  // hold the place of the skipped field. An ackProof left off becomes empty text and is written as
  // "".
  const std::vector<Case> cases = {
      // "type" anywhere; unknown members of any shape are ignored outside refusing records.
      {R"({"x":1,"type":"link-ping"})", R"({"type":"link-ping"})"},
      {R"({"type":"link-ping","x":1})", R"({"type":"link-ping"})"},
      {R"({"type":"link-pong","extra":true})", R"({"type":"link-pong"})"},
      {" \t{\"type\":\"link-ping\"}\t ", R"({"type":"link-ping"})"},
      {R"({"sessionId":"s","type":"cancel","extra":{"a":[1,2,{"b":null}]}})", R"({"type":"cancel","sessionId":"s"})"},
      {R"({"type":"cancel","sessionId":"s","reason":null})", R"({"type":"cancel","sessionId":"s"})"},
      {R"({"type":"cancel","sessionId":"\u0041\u00e9"})", "{\"type\":\"cancel\",\"sessionId\":\"A\xc3\xa9\"}"},
      // A short session id is the session's business, not the codec's.
      {R"({"type":"cancel","sessionId":"abcde"})", R"({"type":"cancel","sessionId":"abcde"})"},
      // Flags and the lenient tier.
      {R"({"type":"session-hello",)" + five + R"(,"kex":false})", hello},
      {R"({"type":"session-hello",)" + five + R"(,"tier":null})", hello},
      {R"({"type":"session-hello",)" + five + R"(,"tier":"Friend"})", hello},
      {R"({"type":"session-hello",)" + five + R"(,"tier":7})", hello},
      {R"({"type":"session-hello",)" + five + R"(,"files":null,"compat":null,"transferId":null})", hello},
      {R"({"type":"session-hello",)" + five + R"(,"tier":"friend","kex":true})",
       R"({"type":"session-hello",)" + five + R"(,"kex":true,"tier":"friend"})"},
      {R"({"type":"session-ack","sessionId":"s","deviceCert":"","ephPub":"","accept":false,"tlsCertFp":"","ephSig":"","reject":{"reason":"r","tier":"nope","more":1}})",
       R"({"type":"session-ack","sessionId":"s","deviceCert":"","ephPub":"","accept":false,"tlsCertFp":"","ephSig":"","reject":{"reason":"r"}})"},
      {R"({"type":"probe-ack","sessionId":"s","ok":false})", R"({"type":"probe-ack","sessionId":"s","ok":false,"ackProof":""})"},
      {R"({"type":"mtu-adv","rxMtu":185,"compat":null})", R"({"type":"mtu-adv","rxMtu":185})"},
      {R"({"type":"reconnect-proof","proof":"p"})", R"({"type":"reconnect-proof","proof":"p"})"},
      // The array form: fields by position, null for absent, trailing optionals left off.
      {R"(["link-ping"])", R"({"type":"link-ping"})"},
      {R"(["cancel","s"])", R"({"type":"cancel","sessionId":"s"})"},
      {R"(["cancel","s",null])", R"({"type":"cancel","sessionId":"s"})"},
      {R"(["mtu-adv",185,null,2])", R"({"type":"mtu-adv","rxMtu":185,"compat":2})"},
      {R"(["session-hello","s","","E","F","G"])", hello},
      {R"(["probe-ack","s",true])", R"({"type":"probe-ack","sessionId":"s","ok":true,"ackProof":""})"},
      {R"(["sealed","abc"])", R"({"type":"sealed","frame":"abc"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto dec = decode_control_line(c.line);
    ASSERT_TRUE(dec) << dec.error().text;
    EXPECT_EQ(reencode(*dec), c.canonical);
  }
}

// Sealed lines are written and read without the tree: every spelling near the
// writer's own must still come out as the general reader makes it.
TEST(ControlLineCodec, SealedLinesNearTheWritersFormReadAsTheGeneralReader) {
  struct Case {
    std::string line;
    // Serves two purposes depending on `ok`. For a refusal it is compared only as the start of the
    // error text, because the reader's own wording may follow.
    std::string frame_or_error;  // the frame read, or the refusal's text
    bool ok;
  };
  // The short path needs the exact head, the exact tail and base64url text between them. The line
  // ending in "frame":"} has 27 bytes, while head and tail need 26 + 2 = 28, so it falls through
  // to the general reader and fails there. In the last case head and tail both match, but the text
  // between them contains quotes and braces, so it too falls through and is refused instead of
  // being taken as one long frame.
  const std::vector<Case> cases = {
      {R"({"type":"sealed","frame":"UVMCAQ-_"})", "UVMCAQ-_", true},
      {R"({"type":"sealed","frame":""})", "", true},
      // Text outside the alphabet is still a frame to the codec; the seal refuses it.
      {R"({"type":"sealed","frame":"a+b/="})", "a+b/=", true},
      {R"({"type":"sealed","frame":"a\u0041"})", "aA", true},
      {R"({"type":"sealed","frame":"ab" })", "ab", true},
      // The head's closing quote is not also the tail's.
      {R"({"type":"sealed","frame":"})", "control decode:", false},
      {"{\"type\":\"sealed\",\"frame\":\"a\nb\"}", "control line must not contain a newline", false},
      {R"({"type":"sealed","frame":"ab"}x)", "control decode:", false},
      {R"({"type":"sealed","frame":"ab","x":1})", "control decode: unknown field `x`, expected `frame`", false},
      {R"({"type":"sealed","frame":"a"},"frame":"b"})", "control decode:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto dec = decode_control_line(c.line);
    if (c.ok) {
      ASSERT_TRUE(dec) << dec.error().text;
      // Checked before std::get, which would throw if the line had decoded to another kind.
      ASSERT_TRUE(std::holds_alternative<Sealed>(*dec)) << reencode(*dec);
      EXPECT_EQ(std::get<Sealed>(*dec).payload.frame, c.frame_or_error);
    } else {
      ASSERT_FALSE(dec) << reencode(*dec);
      // rfind with position 0 can only match at the start of the text, so a result of 0 means the
      // error begins with the expected words.
      EXPECT_EQ(dec.error().text.rfind(c.frame_or_error, 0), 0u) << dec.error().text;
    }
  }
  // A frame that needs escaping is written escaped, as any text is.
  EXPECT_EQ(reencode(Sealed{.payload = {.frame = "a\"b"}}), R"({"type":"sealed","frame":"a\"b"})");
}

// Each refusal must be a Protocol error, and its exact text counts because it names the field, its
// path and the type expected. A change in the reader's wording or in the order of its checks shows
// up here.
TEST(ControlLineCodec, RefusesMalformedLines) {
  struct Case {
    std::string line;
    std::string text;    // the whole error text, or, with `prefix`, its start
    // Set where the rest of the text comes from the JSON reader or is a long list of tags.
    // Elsewhere the whole text has to match.
    bool prefix = false;
  };
  const std::string five = R"("sessionId":"s","deviceCert":"","ephPub":"E","tlsCertFp":"F","ephSig":"G")";
  // Stops right after "size": so that each case supplies the number itself. The number must be
  // followed by file_tail, which starts with the comma.
  const std::string file_head = R"({"type":"session-hello",)" + five + R"(,"files":[{"fileId":"f","fileName":"n","size":)";
  // Ends before blockSize and before the closing brackets. A case can therefore leave blockSize
  // out, give it a value too large or add an unknown member, and must then close the record, the
  // list and the message with }]}.
  const std::string file_tail = R"(,"sha256":"a","merkleRoot":"b","blockHashes":[])";
  // The nesting sits in a member that link-ping does not know. Ignored values are still parsed, so
  // they count towards the depth limit of 128 levels: 100 arrays stay within it and 200 go past
  // it.
  const std::string nested_ok = R"({"type":"link-ping","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  const std::string nested_deep = R"({"type":"link-ping","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string newline = "control line must not contain a newline (one message per line)";
  // Cases differ in what is refused and where. 70000 is an integer beyond the u16 maximum of
  // 65535, so its value is invalid, whereas 18446744073709551616 is one more than a u64 holds and
  // is reported as a floating point number of the wrong type. ["cancel","s",null,1] has three
  // items after the tag for a kind with two fields. Failures of the checks after decoding carry no
  // "control decode:" prefix, because decode_kind passes their error on unchanged.
  const std::vector<Case> cases = {
      {"{\"type\":\"link-ping\"}\n", newline},
      {"{\"type\":\"link-ping\"}\r\n", newline},
      {"{\"type\":\"cancel\",\n\"sessionId\":\"s\"}", newline},
      {"", "control decode: ", true},
      {"not json", "control decode: ", true},
      {R"({"type":"link-ping")", "control decode: ", true},
      {R"({"type":"link-ping"} x)", "control decode: trailing characters", true},
      {R"({"type":"link-ping"}{})", "control decode: trailing characters", true},
      {"\xEF\xBB\xBF{\"type\":\"link-ping\"}", "control decode: ", true},
      {"{\"type\":\"cancel\",\"sessionId\":\"\xff\"}", "control decode: ", true},
      {nested_deep, "control decode: recursion limit exceeded"},
      // The envelope.
      {R"({"type":"link-ping","type":"link-ping"})", "control decode: duplicate field `type`"},
      {R"({"sessionId":"s"})", "control decode: missing field `type`"},
      {R"({"kind":"cancel","sessionId":"s"})", "control decode: missing field `type`"},
      {R"({"type":5})", "control decode: invalid type: integer `5`, expected a kind tag at `type`"},
      {R"({"type":null})", "control decode: invalid type: null, expected a kind tag at `type`"},
      {R"("link-ping")", "control decode: invalid type: string \"link-ping\", expected a control message object"},
      {"42", "control decode: invalid type: integer `42`, expected a control message object"},
      {"[]", "control decode: invalid length 0, expected a kind tag first"},
      {"[5]", "control decode: invalid type: integer `5`, expected a kind tag at `type`"},
      {R"({"type":"Link-Ping"})", "control decode: unknown variant `Link-Ping`, expected " + std::string(control_tag_list_text())},
      {R"(["nope"])", "control decode: unknown variant `nope`, expected one of `session-hello`, ", true},
      // A known kind whose checks after decoding fail, in both forms.
      {R"({"type":"webrtc-offer","sessionId":"s","sdp":"v=0"})", "webrtc-offer: sessionId must be 32 lowercase-hex chars"},
      {R"(["paused","s","r"])", "paused: sessionId must be 32 lowercase-hex chars"},
      // Fields.
      {R"({"type":"cancel"})", "control decode: missing field `sessionId`"},
      {R"({"type":"cancel","sessionId":null})", "control decode: invalid type: null, expected a string at `sessionId`"},
      {R"({"type":"cancel","sessionId":"a","sessionId":"b"})", "control decode: duplicate field `sessionId`"},
      {R"({"type":"cancel","sessionId":5})", "control decode: invalid type: integer `5`, expected a string at `sessionId`"},
      {R"({"type":"cancel","sessionId":"s","reason":["x"]})",
       "control decode: invalid type: sequence, expected a string at `reason`"},
      {R"({"type":"mtu-adv","rxMtu":70000})", "control decode: invalid value: integer `70000`, expected u16 at `rxMtu`"},
      {R"({"type":"mtu-adv","rxMtu":-1})", "control decode: invalid value: integer `-1`, expected u16 at `rxMtu`"},
      {R"({"type":"mtu-adv","rxMtu":185.0})", "control decode: invalid type: floating point `185.0`, expected u16 at `rxMtu`"},
      {R"({"type":"mtu-adv","rxMtu":1e2})", "control decode: invalid type: floating point `1e2`, expected u16 at `rxMtu`"},
      {R"({"type":"mtu-adv","rxMtu":"185"})", "control decode: invalid type: string \"185\", expected u16 at `rxMtu`"},
      {R"({"type":"mtu-adv","rxMtu":185,"compat":4294967296})",
       "control decode: invalid value: integer `4294967296`, expected u32 at `compat`"},
      {R"({"type":"mtu-adv"})", "control decode: missing field `rxMtu`"},
      {R"({"type":"seal-salt","salt":"00","fresh":-5})", "control decode: invalid value: integer `-5`, expected u64 at `fresh`"},
      {R"({"type":"session-hello",)" + five + R"(,"kex":null})",
       "control decode: invalid type: null, expected a boolean at `kex`"},
      {R"({"type":"session-hello",)" + five + R"(,"kex":"true"})",
       "control decode: invalid type: string \"true\", expected a boolean at `kex`"},
      {R"({"type":"session-hello","sessionId":"s","deviceCert":"","ephPub":"E","tlsCertFp":"F"})",
       "control decode: missing field `ephSig`"},
      {R"({"type":"session-hello",)" + five + R"(,"files":{}})", "control decode: invalid type: map, expected a sequence at `files`"},
      {R"({"type":"probe-ack","sessionId":"s","ok":true,"ackProof":null})",
       "control decode: invalid type: null, expected a string at `ackProof`"},
      {R"({"type":"probe-ack","sessionId":"s"})", "control decode: missing field `ok`"},
      {R"({"type":"session-ack","sessionId":"s","deviceCert":"","ephPub":"","accept":false,"tlsCertFp":"","ephSig":"","reject":{}})",
       "control decode: missing field `reason`"},
      {R"({"type":"candidates","sessionId":"s"})", "control decode: missing field `candidates`"},
      {R"({"type":"candidates","sessionId":"s","candidates":[{"kind":"lan-host"}]})", "control decode: missing field `addr`"},
      {R"({"type":"candidates","sessionId":"s","candidates":["lan-host"]})",
       "control decode: invalid type: string \"lan-host\", expected an object at `candidates[0]`"},
      {R"({"type":"reconnect-proof","responderChallenge":"c"})", "control decode: missing field `proof`"},
      {R"({"type":"link-opener","claimedDeviceId":"d"})", "control decode: missing field `proof`"},
      // The records that refuse unknown members.
      {file_head + "0" + file_tail + R"(,"blockSize":1,"kind":"file"}]})",
       "control decode: unknown field `kind`, expected one of `fileId`, `fileName`, `size`, `sha256`, `merkleRoot`, "
       "`blockHashes`, `blockSize`"},
      {file_head + "0" + file_tail + "}]}", "control decode: missing field `blockSize`"},
      {file_head + "18446744073709551616" + file_tail + R"(,"blockSize":1}]})",
       "control decode: invalid type: floating point `18446744073709551616`, expected u64 at `files[0].size`"},
      {file_head + "0" + file_tail + R"(,"blockSize":4294967296}]})",
       "control decode: invalid value: integer `4294967296`, expected u32 at `files[0].blockSize`"},
      {R"({"type":"sealed","frame":"abc","x":1})", "control decode: unknown field `x`, expected `frame`"},
      {R"({"type":"sealed"})", "control decode: missing field `frame`"},
      // The array form.
      {R"(["cancel"])", "control decode: missing field `sessionId`"},
      {R"(["cancel","s",null,1])", "control decode: invalid length 3, expected at most 2 fields after the tag"},
      {R"(["link-ping",1])", "control decode: invalid length 1, expected at most 0 fields after the tag"},
      {R"(["mtu-adv",null])", "control decode: invalid type: null, expected u16 at `rxMtu`"},
  };
  for (const auto& c : cases) {
    // Shortens the trace, since the deeply nested line alone is over 400 characters long.
    SCOPED_TRACE(c.line.substr(0, 200));
    auto dec = decode_control_line(c.line);
    ASSERT_FALSE(dec) << reencode(*dec);
    EXPECT_EQ(dec.error().kind, ErrorKind::Protocol);
    if (c.prefix) {
      EXPECT_TRUE(dec.error().text.starts_with(c.text)) << dec.error().text;
    } else {
      EXPECT_EQ(dec.error().text, c.text);
    }
  }
  // The counterpart of the recursion case: without it, a limit set far too low would go unnoticed.
  EXPECT_TRUE(decode_control_line(nested_ok));
}

// Line loops skip an unknown kind but treat an error as a fault, so the border between the two
// matters. Only a well-formed object with a single string "type" that names no kind counts as
// unknown.
TEST(ControlLineCodec, ParseTellsUnknownKindsFromMalformedLines) {
  enum class Outcome { Message, Unknown, Error };
  struct Case {
    std::string line;
    Outcome outcome;
    // Read only for the Unknown outcome. The default lets the other cases leave it out.
    std::string unknown_type = {};
  };
  // For an unknown kind the fields are never looked at, so the repeated "a" does no harm, but a
  // repeated "type" is an error because no single kind is named. The array ["future-kind"] is an
  // error too, since decode_line reports an unknown tag only for objects. Extra members on a known
  // kind follow that kind's own rule: cancel ignores them, while sealed and transfer-seen refuse
  // them.
  const std::vector<Case> cases = {
      {R"({"type":"link-ping"})", Outcome::Message},
      {R"({"type":"cancel","sessionId":"s","newerField":1})", Outcome::Message},
      {R"({"type":"Link-Ping"})", Outcome::Unknown, "Link-Ping"},
      {R"({"payload":[1,{"a":null}],"type":"future-kind"})", Outcome::Unknown, "future-kind"},
      {R"({"type":"future-kind","a":1,"a":2})", Outcome::Unknown, "future-kind"},
      {R"({"type":""})", Outcome::Unknown, ""},
      {R"({"type":5})", Outcome::Error},
      {R"({"kind":"cancel","sessionId":"s"})", Outcome::Error},
      {R"({"type":"future-kind","type":"x"})", Outcome::Error},
      {R"(["future-kind"])", Outcome::Error},
      {"{\"type\":\"future-kind\"}\n", Outcome::Error},
      {R"({"type":"future-kind")", Outcome::Error},
      {"not json", Outcome::Error},
      {R"({"type":"cancel"})", Outcome::Error},
      {R"({"type":"sealed","frame":"f","extra":1})", Outcome::Error},
      {R"({"type":"transfer-seen","transferId":"t"})", Outcome::Message},
      {R"({"type":"transfer-seen","transferId":"t","extra":1})", Outcome::Error},
      {R"({"type":"paused","sessionId":"s","reason":"r"})", Outcome::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_control_line(c.line);
    switch (c.outcome) {
      case Outcome::Message:
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_TRUE(std::holds_alternative<ControlMessage>(*parsed));
        break;
      case Outcome::Unknown:
        ASSERT_TRUE(parsed) << parsed.error().text;
        // An unknown kind arrives as a successful result, so success alone does not tell it from a
        // message. The alternative held has to be checked as well.
        ASSERT_TRUE(std::holds_alternative<UnknownControlKind>(*parsed));
        EXPECT_EQ(std::get<UnknownControlKind>(*parsed).type, c.unknown_type);
        break;
      case Outcome::Error: {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, ErrorKind::Protocol);
        // The same error as the strict form.
        auto strict = decode_control_line(c.line);
        ASSERT_FALSE(strict);
        // Both functions run the same decode_line, and parse_control_line only turns the
        // unknown-kind outcome into a value. Any other failure must therefore reach the caller
        // word for word.
        EXPECT_EQ(parsed.error().text, strict.error().text);
        break;
      }
    }
  }
}

// Tags and kinds must map one to one in both directions: the encoder writes the tag from the kind,
// and the decoder picks its table entry from the tag.
TEST(ControlLineCodec, KindTagsAreTheWireNames) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kControlKindCount; ++i) {
    // Relies on the enumerators running from 0 to kControlKindCount - 1 without gaps. The codec's
    // decoder table is indexed by the same values.
    const auto k = static_cast<ControlKind>(i);
    // insert reports false in `second` when the tag is already in the set, so two kinds sharing
    // one tag fail here.
    EXPECT_TRUE(seen.insert(control_kind_tag(k)).second) << control_kind_tag(k);
    EXPECT_EQ(control_kind_from_tag(control_kind_tag(k)), k);
  }
  EXPECT_EQ(control_kind_tag(ControlKind::SessionHello), "session-hello");
  EXPECT_EQ(control_kind_tag(ControlKind::Sealed), "sealed");
  EXPECT_EQ(control_kind_tag(ControlKind::PeerWifiCaps), "peer-wifi-caps");
  EXPECT_EQ(control_kind_tag(ControlKind::LinkEnroll), "link-enroll");
  // Lookup is exact: neither a change of case nor a trailing space is forgiven.
  EXPECT_EQ(control_kind_from_tag("Link-Ping"), std::nullopt);
  EXPECT_EQ(control_kind_from_tag("link-ping "), std::nullopt);

  const std::string_view list = control_tag_list_text();
  EXPECT_TRUE(list.starts_with("one of `session-hello`, `session-ack`, `session-resume`, ")) << list;
  EXPECT_TRUE(list.ends_with(", `friend-ask`, `link-enroll`")) << list;
  // Each tag stands between two backticks, so the number of backticks is twice the number of
  // kinds. This catches a kind missing from the middle of the list, which the checks of its start
  // and end would not. The cast is there because std::count returns a signed number.
  EXPECT_EQ(std::count(list.begin(), list.end(), '`'), 2 * static_cast<long>(kControlKindCount));

  EXPECT_EQ(control_message_type_name(Cancel{}), "cancel");
  EXPECT_EQ(control_message_type_name(Sealed{}), "sealed");
  EXPECT_EQ(control_message_type_name(SealSalt{}), "seal-salt");
  EXPECT_EQ(control_message_type_name(LinkPing{}), "link-ping");
}

// Bad text in a message about to be sent is the caller's own fault, so the error is Internal, not
// Protocol as when decoding.
TEST(ControlLineCodec, EncodeRefusesTextThatIsNotUtf8) {
  struct Case {
    std::string bad;
    std::string_view text;
  };
  // The index counts bytes and points at the first byte of the bad sequence, not at the byte where
  // it breaks off. In the third case é takes bytes 0 and 1, so the encoded surrogate ED A0 80 is
  // reported at index 2. The others are a byte that never occurs in UTF-8, a sequence cut short,
  // an overlong form and a code point above U+10FFFF.
  const Case cases[] = {
      {"\xff", "control encode: invalid UTF-8 byte at index 0: 0xFF"},
      {"ok\xc3", "control encode: invalid UTF-8 byte at index 2: 0xC3"},
      {"\xc3\xa9\xed\xa0\x80", "control encode: invalid UTF-8 byte at index 2: 0xED"},
      {"\xc0\xaf", "control encode: invalid UTF-8 byte at index 0: 0xC0"},
      {"\xf4\x90\x80\x80", "control encode: invalid UTF-8 byte at index 0: 0xF4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    // Only the reason is bad. The valid session id is written before it, yet the index in the
    // error counts from the start of the reason and not of the line.
    auto r = encode_control_line(Cancel{.session_id = "s", .reason = c.bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    EXPECT_EQ(r.error().text, c.text);
  }
}

// The change is made deep inside, in a list within a record within an optional list, so a clone
// that shared any of these levels would show it.
TEST(ControlLineCodec, CloneIsIndependentOfTheOriginal) {
  SessionHello hello{.session_id = kSid, .files = std::vector<NearbyFileDesc>{sample_file()}};
  ControlMessage original = hello;
  const ControlMessage copy = clone_control_message(original);
  // Changes the original after cloning: it now has three block hashes, while the copy must still
  // have the two from sample_file.
  std::get<SessionHello>(original).files->front().block_hashes.push_back("dd");
  EXPECT_EQ(std::get<SessionHello>(copy).files->front().block_hashes.size(), 2u);
  EXPECT_FALSE(copy == original);
}

// There is no error to return, so text that is not JSON must simply give false. A line loop can
// then call this on any line before decoding it.
TEST(PeekControlType, TrueOnlyForAnEnrollInviteObject) {
  struct Case {
    std::string line;
    bool expected;
  };
  // The tag must match exactly, in an object, with nothing but whitespace around it. The array
  // form is false here although decode_control_line accepts arrays in general, and two equal
  // "type" members are false as well. Other members and their order make no difference.
  const std::vector<Case> cases = {
      {R"({"type":"enroll-invite"})", true},
      {R"({"code":"x","type":"enroll-invite","n":[1]})", true},
      {" {\"type\":\"enroll-invite\"} ", true},
      {R"({"type":"enroll-invite "})", false},
      {R"({"type":"Enroll-Invite"})", false},
      {R"({"type":"link-ping"})", false},
      {R"({"type":1})", false},
      {R"({"kind":"enroll-invite"})", false},
      {R"({"type":"enroll-invite","type":"enroll-invite"})", false},
      {R"(["enroll-invite"])", false},
      {R"("enroll-invite")", false},
      {"enroll-invite", false},
      {"", false},
      {R"({"type":"enroll-invite")", false},
      {R"({"type":"enroll-invite"} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(peek_control_type(c.line), c.expected);
  }
}

}  // namespace
}  // namespace qv::wires
