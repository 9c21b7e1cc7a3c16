/*
 * Fixes, byte for byte, what the front end gets for an error of a given kind and text. The first
 * and largest test runs a table through command_error_from_qv_error and compares the streamed JSON
 * and the JSON value with the same expected text, so the two forms cannot drift apart unnoticed.
 * The later tests take smaller steps singly: writing the record after another member and into a
 * closed object, appending a code to a text, printing a code and reading one back.
 */
#include "core/domain/command_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/error_code.h"
#include "core/domain/json_object_writer.h"

namespace qv {
namespace {

using K = ErrorKind;

// The compact JSON the event writer produces for `e` as the member "e".
std::string written(const CommandError& e) {
  // The writer appends to `out` as it goes, so the object has to be closed before `out` is
  // returned, or the last brace would be missing. The checks here do not stop the test: after a
  // writer error the caller still compares, and so shows, the partial text.
  std::string out;
  JsonObjectWriter w(out);
  EXPECT_TRUE(write_command_error_json(w, "e", e));
  EXPECT_TRUE(w.close_object());
  return out;
}

// A row fixes three results at once: the kind's name, the message after trimming and the chosen
// code. For Internal with "server said no [E-5603]" the ending is a well-formed server code, so it
// becomes errorCode in place of the default E-1002, and its nine characters, the leading blank
// included, are cut to leave "server said no".
TEST(CommandErrorFromQvError, GivesTheExactRecord) {
  struct Case {
    K kind;
    // The text as it is put into the QvError, before a display form or trimming is applied. Its
    // head can also take the code away: "the transfer was declined: busy" gives null, while the
    // same words without the colon do not match and fall back to Transport's E-2001.
    std::string_view text;
    // The member order and the lack of blanks matter for the comparison with written(), which is
    // by bytes; the comparison with the parsed value ignores both.
    std::string_view json;  // the record, as write_command_error_json writes it
  };
  // The rows fix which source of a code wins. For InvalidArgument, Transport, Protocol,
  // CertInvalid and Internal a server suffix comes first: "username required [E-5C07]" gives
  // E-5C07, not the E-1C04 of its head. Next comes a matching head, then the kind's own code. Io
  // passes over the suffix, so "download folder not writable [E-5601]" gives E-1804, yet its
  // message is trimmed all the same. In "bad frame [E-3001]" the ending is no server code: it
  // stays in the message, and E-3001 is just Protocol's default.
  const Case cases[] = {
      // Every kind with a plain text: fixed texts, display forms or the bare text.
      {K::NoAccount, "", R"({"code":"NoAccount","message":"no account provisioned on this device","errorCode":"E-1C01"})"},
      {K::AccountExists, "", R"({"code":"AccountExists","message":"an account is already provisioned on this device","errorCode":"E-1C02"})"},
      {K::InvalidArgument, "abc", R"({"code":"InvalidArgument","message":"abc","errorCode":"E-1001"})"},
      {K::UnknownDevice, "abc", R"({"code":"UnknownDevice","message":"unknown device: abc","errorCode":"E-1C03"})"},
      {K::CertInvalid, "abc", R"({"code":"CertInvalid","message":"abc","errorCode":"E-1701"})"},
      {K::VerificationFailed, "abc", R"({"code":"VerificationFailed","message":"abc","errorCode":"E-1702"})"},
      {K::Transport, "abc", R"({"code":"Transport","message":"abc","errorCode":"E-2001"})"},
      {K::Protocol, "abc", R"({"code":"Protocol","message":"abc","errorCode":"E-3001"})"},
      {K::Keystore, "abc", R"({"code":"Keystore","message":"abc","errorCode":"E-1801"})"},
      {K::Cancelled, "", R"({"code":"Cancelled","message":"operation cancelled","errorCode":null})"},
      {K::Io, "abc", R"({"code":"Io","message":"abc","errorCode":"E-1802"})"},
      {K::Internal, "abc", R"({"code":"Internal","message":"abc","errorCode":"E-1002"})"},
      {K::NoRadioAvailable, "abc", R"({"code":"NoRadioAvailable","message":"no radio available: abc","errorCode":"E-4001"})"},
      {K::BluetoothAdvertiserStuck, "abc", R"({"code":"BluetoothAdvertiserStuck","message":"bluetooth advertiser stuck: abc","errorCode":"E-4A01"})"},
      {K::TransferVerificationFailed, "abc", R"({"code":"TransferVerificationFailed","message":"file verification failed: abc","errorCode":"E-1901"})"},
      {K::PeerNotReachable, "abc", R"({"code":"PeerNotReachable","message":"abc","errorCode":"E-2002"})"},
      {K::PeerNoApplicableRung, "abc", R"({"code":"PeerNoApplicableRung","message":"abc","errorCode":"E-2003"})"},
      {K::NoLiveBleControlWire, "abc", R"({"code":"NoLiveBleControlWire","message":"abc","errorCode":"E-2A01"})"},
      {K::BleLinkOpenFailed, "abc", R"({"code":"BleLinkOpenFailed","message":"abc","errorCode":"E-2A02"})"},
      {K::PathDecisionTimedOut, "abc", R"({"code":"PathDecisionTimedOut","message":"abc","errorCode":"E-2004"})"},
      {K::ControlLinkLost, "abc", R"({"code":"ControlLinkLost","message":"abc","errorCode":"E-2005"})"},
      {K::RelayPeerOffline, "abc", R"({"code":"RelayPeerOffline","message":"abc","errorCode":"E-2602"})"},
      {K::DeviceOffline, "abc", R"({"code":"DeviceOffline","message":"abc","errorCode":"E-4002"})"},

      // Text heads refine InvalidArgument, Transport and Io: byte for byte, at the start only.
      {K::InvalidArgument, "nearby scan not running", R"({"code":"InvalidArgument","message":"nearby scan not running","errorCode":"E-1B01"})"},
      {K::InvalidArgument, "send not kept for retry", R"({"code":"InvalidArgument","message":"send not kept for retry","errorCode":"E-1902"})"},
      {K::InvalidArgument, "invite target not dialable: ab", R"({"code":"InvalidArgument","message":"invite target not dialable: ab","errorCode":"E-1A01"})"},
      {K::InvalidArgument, "pair target hidden", R"({"code":"InvalidArgument","message":"pair target hidden","errorCode":"E-1B02"})"},
      {K::InvalidArgument, "already friends", R"({"code":"InvalidArgument","message":"already friends","errorCode":"E-1C05"})"},
      {K::InvalidArgument, "username required", R"({"code":"InvalidArgument","message":"username required","errorCode":"E-1C04"})"},
      {K::InvalidArgument, "username required to ask", R"({"code":"InvalidArgument","message":"username required to ask","errorCode":"E-1C04"})"},
      {K::InvalidArgument, "username require", R"({"code":"InvalidArgument","message":"username require","errorCode":"E-1001"})"},
      {K::InvalidArgument, "Username required", R"({"code":"InvalidArgument","message":"Username required","errorCode":"E-1001"})"},
      {K::InvalidArgument, " username required", R"({"code":"InvalidArgument","message":" username required","errorCode":"E-1001"})"},
      {K::Protocol, "username required", R"({"code":"Protocol","message":"username required","errorCode":"E-3001"})"},
      {K::Transport, "the transfer was declined: busy", R"({"code":"Transport","message":"the transfer was declined: busy","errorCode":null})"},
      {K::Transport, "the transfer was declined", R"({"code":"Transport","message":"the transfer was declined","errorCode":"E-2001"})"},
      {K::Transport, "no consent to send over the internet", R"({"code":"Transport","message":"no consent to send over the internet","errorCode":null})"},
      {K::Transport, "no direct link possible", R"({"code":"Transport","message":"no direct link possible","errorCode":"E-2201"})"},
      {K::Transport, "nearby scan stopped", R"({"code":"Transport","message":"nearby scan stopped","errorCode":"E-2B01"})"},
      {K::Transport, "connection lost: eof", R"({"code":"Transport","message":"connection lost: eof","errorCode":"E-2901"})"},
      {K::Transport, "internet path went silent: ice", R"({"code":"Transport","message":"internet path went silent: ice","errorCode":"E-2301"})"},
      {K::Transport, "peer could not save: disk full", R"({"code":"Transport","message":"peer could not save: disk full","errorCode":"E-1803"})"},
      {K::ControlLinkLost, "connection lost", R"({"code":"ControlLinkLost","message":"connection lost","errorCode":"E-2005"})"},
      {K::Io, "download folder not writable: /dl", R"({"code":"Io","message":"download folder not writable: /dl","errorCode":"E-1804"})"},

      // A server suffix gives the code and leaves the message; any other suffix is plain text.
      {K::Internal, "server said no [E-5603]", R"({"code":"Internal","message":"server said no","errorCode":"E-5603"})"},
      {K::Protocol, "bad frame [E-3001]", R"({"code":"Protocol","message":"bad frame [E-3001]","errorCode":"E-3001"})"},
      {K::Protocol, "bad frame [E-5605]", R"({"code":"Protocol","message":"bad frame","errorCode":"E-5605"})"},
      {K::CertInvalid, "cert refused [E-5701]", R"({"code":"CertInvalid","message":"cert refused","errorCode":"E-5701"})"},
      {K::Internal, "x [E-ABCD]", R"({"code":"Internal","message":"x [E-ABCD]","errorCode":"E-1002"})"},
      {K::Internal, "x [E-560a]", R"({"code":"Internal","message":"x [E-560a]","errorCode":"E-1002"})"},
      {K::Internal, "x [E-5603] ", R"({"code":"Internal","message":"x [E-5603] ","errorCode":"E-1002"})"},
      {K::Internal, "x [E-5603", R"({"code":"Internal","message":"x [E-5603","errorCode":"E-1002"})"},
      {K::Transport, "[E-5601]", R"({"code":"Transport","message":"[E-5601]","errorCode":"E-2001"})"},
      {K::Transport, " [E-2601]", R"({"code":"Transport","message":"","errorCode":"E-2601"})"},
      {K::InvalidArgument, "taken [E-5C07]", R"({"code":"InvalidArgument","message":"taken","errorCode":"E-5C07"})"},
      {K::InvalidArgument, "x [E-1B01]", R"({"code":"InvalidArgument","message":"x [E-1B01]","errorCode":"E-1001"})"},
      {K::InvalidArgument, "username required [E-5C07]", R"({"code":"InvalidArgument","message":"username required","errorCode":"E-5C07"})"},
      {K::Transport, "the transfer was declined: x [E-5601]", R"({"code":"Transport","message":"the transfer was declined: x","errorCode":"E-5601"})"},
      // Kinds that never take a suffix code still lose a server suffix from the message.
      {K::Io, "download folder not writable [E-5601]", R"({"code":"Io","message":"download folder not writable","errorCode":"E-1804"})"},
      {K::Io, "read failed [E-5601]", R"({"code":"Io","message":"read failed","errorCode":"E-1802"})"},
      {K::Keystore, "locked [E-5601]", R"({"code":"Keystore","message":"locked","errorCode":"E-1801"})"},
      {K::VerificationFailed, "bad sig [E-5702]", R"({"code":"VerificationFailed","message":"bad sig","errorCode":"E-1702"})"},
      {K::UnknownDevice, "abc [E-5601]", R"({"code":"UnknownDevice","message":"unknown device: abc","errorCode":"E-1C03"})"},
      {K::PeerNotReachable, "abc [E-5601]", R"({"code":"PeerNotReachable","message":"abc","errorCode":"E-2002"})"},

      // Texts are escaped; ill-formed UTF-8 becomes U+FFFD rather than breaking the JSON.
      {K::Internal, "q\"b\\n\nt\tc\x01\x1f d\x7f \xC3\xA9", R"({"code":"Internal","message":"q\"b\\n\nt\tc\u0001\u001f d)" "\x7f \xC3\xA9" R"(","errorCode":"E-1002"})"},
      {K::Io, "name \xFF.txt", R"({"code":"Io","message":"name )" "\xEF\xBF\xBD" R"(.txt","errorCode":"E-1802"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row by kind and text together, since many rows share a kind.
    SCOPED_TRACE(debug_qv_error(QvError(c.kind, std::string(c.text))));
    CommandError ce = command_error_from_qv_error(QvError(c.kind, std::string(c.text)));
    // The expected text is wrapped as {"e":...} because written() stores the record as the member
    // "e" of an outer object.
    EXPECT_EQ(written(ce), std::string(R"({"e":)") + std::string(c.json) + "}");
    // serialize_command_error takes its argument by value, so `ce` is copied here. For the row
    // with the byte 0xFF this checks the replacement made while building the JSON value; the line
    // above checks the one made on the streaming path.
    EXPECT_EQ(serialize_command_error(ce), nlohmann::json::parse(c.json));
  }
}

TEST(CommandErrorJson, WritesAfterEarlierMembersAndReportsWriterFailure) {
  // Cancelled has the code 0, so the record has no errorCode and the branch that writes an
  // explicit null is taken.
  CommandError ce = command_error_from_qv_error(QvError(K::Cancelled));
  std::string out;
  JsonObjectWriter w(out);
  // Puts a member in front, so that the record has to be preceded by a comma.
  ASSERT_TRUE(w.string_member("sessionId", "s1"));
  ASSERT_TRUE(write_command_error_json(w, "error", ce));
  ASSERT_TRUE(w.close_object());
  EXPECT_EQ(out, R"({"sessionId":"s1","error":{"code":"Cancelled","message":"operation cancelled","errorCode":null}})");

  // The outer object is closed by now, so the writer refuses another member.
  // write_command_error_json must pass that error on unchanged.
  auto st = write_command_error_json(w, "again", ce);
  // Must end the test when the write succeeds, because the next line reads the error, which exists
  // only after a failure.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, K::Internal);
  EXPECT_EQ(out.back(), '}');  // nothing was appended
}

// Checks the opposite direction to the table above: a code is put into the text as a suffix, from
// which the conversion to a CommandError can read it again.
TEST(QvErrorWithCode, AppendsOnlyToKindsThatCarryCodes) {
  struct Case {
    K kind;
    // True when the kind's text gains the suffix; otherwise the text has to come back as it was.
    bool appends;
  };
  const Case cases[] = {
      {K::NoAccount, false},          {K::AccountExists, false},        {K::InvalidArgument, true},
      {K::UnknownDevice, true},       {K::CertInvalid, true},           {K::VerificationFailed, true},
      {K::Transport, true},           {K::Protocol, true},              {K::Keystore, true},
      {K::Cancelled, false},          {K::Io, true},                    {K::Internal, true},
      {K::NoRadioAvailable, true},    {K::BluetoothAdvertiserStuck, true}, {K::TransferVerificationFailed, false},
      {K::PeerNotReachable, false},   {K::PeerNoApplicableRung, false}, {K::NoLiveBleControlWire, false},
      {K::BleLinkOpenFailed, false},  {K::PathDecisionTimedOut, false}, {K::ControlLinkLost, false},
      {K::RelayPeerOffline, false},   {K::DeviceOffline, false},
  };
  // Makes a new ErrorKind fail here until it has a row, provided kErrorKindCount grows with it.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kErrorKindCount));
  for (const auto& c : cases) {
    QvError in(c.kind, "x");
    SCOPED_TRACE(debug_qv_error(in));
    // 0x5603 is appended as " [E-5603]", blank included, which is the form that error_code_suffix
    // recognises. The kind must not change, whether or not the text does.
    QvError out = qv_error_with_code(in, 0x5603);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text, c.appends ? "x [E-5603]" : in.text);
  }
  // The server conversion's round trip: the code comes back out of the text.
  EXPECT_EQ(command_error_from_qv_error(qv_error_with_code(QvError(K::Internal, "boom"), 0x1C0A)).errorCode,
            "E-1002");  // E-1C0A has no row, so it is no server code
  // 0x5C0A does have a server row, so the text "boom [E-5C0A]" yields that code in place of
  // Protocol's own E-3001, and the suffix is cut off again, which brings back "boom".
  CommandError ce = command_error_from_qv_error(qv_error_with_code(QvError(K::Protocol, "boom"), 0x5C0A));
  EXPECT_EQ(ce.message, "boom");
  EXPECT_EQ(ce.errorCode, "E-5C0A");
}

TEST(ErrorCodeText, FourUpperCaseHexDigits) {
  // Formatting does not ask whether a code has a row: 0xABCD has none and is still printed. Short
  // values are padded, 0x00A to "E-000A", and the decimal 4097 is 0x1001. Zero prints as "E-0000",
  // so a caller for whom 0 means no code, such as command_error_from_qv_error, has to test for it
  // before formatting.
  const std::pair<ErrorCode, std::string_view> cases[] = {
      {0, "E-0000"}, {4097, "E-1001"}, {0x1C01, "E-1C01"}, {0xABCD, "E-ABCD"}, {0xFFFF, "E-FFFF"}, {0x00A, "E-000A"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(error_code_text(code), text);
}

TEST(ErrorCodeSuffix, RecognisesOnlyWellFormedServerCodes) {
  struct Case {
    std::string_view text;
    // Pairs whether the code belongs to a server row with the number read. That gives three
    // outcomes: {true, n} for a server code, {false, n} for a well-formed number that is a core
    // code or has no row, and {false, 0} for text of the wrong form.
    ErrorCodeMatch want;
  };
  // The suffix is exactly nine characters at the very end: blank, bracket, "E-", four upper-case
  // hex digits, bracket. "[E-5601]" has eight and fails, while " [E-2601]" passes with nothing
  // before it. A blank after the bracket moves the suffix away from the end and also fails.
  const Case suffixes[] = {
      {"x [E-5601]", {true, 0x5601}},
      {" [E-2601]", {true, 0x2601}},   // a server row in the transport group
      {"x [E-5C07]", {true, 0x5C07}},
      {"x [E-3001]", {false, 0x3001}}, // a core row
      {"x [E-1B01]", {false, 0x1B01}},
      {"x [E-ABCD]", {false, 0xABCD}}, // no row
      {"x [E-560a]", {false, 0}},      // lower case is no hex digit here
      {"x [E-56G1]", {false, 0}},
      {"x[E-5601]", {false, 0}},       // no blank
      {"[E-5601]", {false, 0}},        // too short
      {"x [E-5601] ", {false, 0}},
      {"x (E-5601)", {false, 0}},
      {"x [e-5601]", {false, 0}},
      {"", {false, 0}},
  };
  for (const auto& c : suffixes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_code_suffix(c.text), c.want);
  }
  // The bare digits follow the same rules without the frame around them. Exactly four are needed,
  // so "560" and "56011" both fail, and "+601" has the right length but a sign, which strtol would
  // accept. 1C01 is well formed yet a core code, hence false with its number kept.
  const Case hex[] = {
      {"5601", {true, 0x5601}}, {"1C01", {false, 0x1C01}}, {"1c01", {false, 0}},
      {"560", {false, 0}},      {"56011", {false, 0}},     {"", {false, 0}},
      {"+601", {false, 0}},
  };
  for (const auto& c : hex) {
    SCOPED_TRACE(c.text);
    // Compares the flag and the number together, so a rejected text that still reported a partly
    // read number would fail.
    EXPECT_EQ(parse_error_code_hex(c.text), c.want);
  }
}

}  // namespace
}  // namespace qv
