// One golden table: each listener operation of the shell and the exact event
// it emits.
#include <gtest/gtest.h>

#include <functional>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/cert/cert_body.h"
#include "core/services/enroll/peer_compat.h"
#include "desktop/events/clipboard_events.h"
#include "desktop/events/enroll_events.h"
#include "desktop/events/incoming_events.h"
#include "desktop/events/offer_events.h"
#include "desktop/events/roster_events.h"
#include "desktop/events/transfer_events.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace {

using sessions::GuidedAction;
using sessions::GuidedLane;
using sessions::GuidedMechanism;
using sessions::GuidedStep;
using sessions::InternetWhy;
using sessions::PeerAnswer;
using sessions::TransferProgress;
using sessions::TransferSummary;

struct Golden {
  std::string what;
  std::function<void(AppHandle&)> emit;
  std::string event;    // "" when the operation emits nothing
  std::string payload;
};

constexpr std::string_view kSid = "0123456789abcdef0123456789abcdef";

void check(const std::vector<Golden>& table) {
  for (const auto& g : table) {
    SCOPED_TRACE(g.what);
    auto app = std::make_shared<qv::testing::RecordingAppHandle>();
    g.emit(*app);
    const auto events = app->events();
    if (g.event.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, g.event);
    EXPECT_EQ(events[0].second, g.payload);
  }
}

GuidedStep full_step() {
  GuidedStep s;
  s.alternatives = {GuidedLane::LanDirect, GuidedLane::ServerP2p};
  s.reason = "peer-wifi-off";
  s.peer_name = "Ann's \"laptop\"";
  s.summary = TransferSummary{"a.txt", 10, 2};
  s.grant = "location";
  s.lane = GuidedLane::PeerWifi;
  s.mechanism = GuidedMechanism::SystemPrompt;
  s.peer_answer = PeerAnswer::AcceptedOnPeerWifi;
  s.internet_why = InternetWhy::PeerNoNetwork;
  s.action = GuidedAction::ConsentInternet;
  return s;
}

TEST(EventPayloads, SendListener) {
  auto send = [](auto op) {
    return [op](AppHandle& app) {
      ShellSendListener l(std::shared_ptr<AppHandle>(&app, [](AppHandle*) {}));
      op(l);
    };
  };
  const std::string s(kSid);
  GuidedStep bare;
  GuidedStep declined = bare;
  declined.peer_answer = PeerAnswer::DeclinedPath;
  declined.summary = TransferSummary{std::nullopt, 0, 0};
  declined.action = GuidedAction::SwitchTo;
  declined.mechanism = GuidedMechanism::Unassisted;
  GuidedStep refused = bare;
  refused.peer_answer = PeerAnswer::DeclinedTransfer;
  refused.internet_why = InternetWhy::WifiOff;
  refused.lane = GuidedLane::ServerP2p;
  refused.mechanism = GuidedMechanism::DeepLink;
  refused.action = GuidedAction::Confirm;
  check({
      {"progress", send([&](auto& l) { l.on_progress(TransferProgress{s, "f1", 100, 40, 41, 3, 7}); }), "onProgress",
       R"({"sessionId":")" + s + R"(","fileId":"f1","committed_offset":40,"total_size":100,"bytesPerSec":7})"},
      {"path dropped", send([&](auto& l) { l.on_path_dropped(s, "f1"); }), "onPathDropped",
       R"({"sessionId":")" + s + R"(","fileId":"f1"})"},
      {"send note", send([](auto& l) { l.on_send_note("x"); }), "", ""},
      {"path restored", send([&](auto& l) { l.on_path_restored(s, "f1", UINT64_MAX); }), "onPathRestored",
       R"({"sessionId":")" + s + R"(","fileId":"f1","resumed_at_offset":18446744073709551615})"},
      {"bytes sent", send([&](auto& l) { l.on_bytes_sent(s, "f1", 5); }), "onBytesSent",
       R"({"sessionId":")" + s + R"(","fileId":"f1","bytes_sent":5})"},
      {"file completed", send([&](auto& l) { l.on_file_completed(s, "f1"); }), "onFileCompleted",
       R"({"sessionId":")" + s + R"(","fileId":"f1"})"},
      {"failed with a code", send([&](auto& l) { l.on_session_failed(s, QvError(ErrorKind::Transport, "lost")); }),
       "onSessionFailed",
       R"({"sessionId":")" + s + R"(","error":{"code":"Transport","message":"lost","errorCode":"E-2001"}})"},
      {"failed without code", send([&](auto& l) { l.on_session_failed(s, QvError(ErrorKind::Cancelled)); }),
       "onSessionFailed",
       R"({"sessionId":")" + s + R"(","error":{"code":"Cancelled","message":"operation cancelled","errorCode":null}})"},
      {"blocked here", send([&](auto& l) { l.on_transfer_blocked(s, "wifi-off", false); }), "onTransferBlocked",
       R"({"sessionId":")" + s + R"(","reason":"wifi-off","side":"this-device"})"},
      {"blocked by peer, unknown reason", send([&](auto& l) { l.on_transfer_blocked(s, "new-thing", true); }),
       "onTransferBlocked", R"({"sessionId":")" + s + R"(","reason":"new-thing","side":"peer"})"},
      {"resumed", send([&](auto& l) { l.on_transfer_resumed(s, 0); }), "onTransferResumed",
       R"({"sessionId":")" + s + R"(","offset":0})"},
      {"guided step, every member", send([&](auto& l) { l.on_guided_step(s, full_step()); }), "onGuidedStep",
       R"({"sessionId":")" + s +
           R"(","lane":"peer-wifi","action":"consent-internet","mechanism":"system-prompt","grant":"location",)"
           R"("reason":"peer-wifi-off","peerName":"Ann's \"laptop\"","peerAnswer":"accepted-on",)"
           R"("peerAnsweredPath":"peer-wifi","alternatives":["lan-direct","server-p2p"],)"
           R"("internetWhy":"peer-no-network","summary":{"fileCount":2,"totalBytes":10,"firstName":"a.txt"}})"},
      {"guided step, nothing optional", send([&](auto& l) { l.on_guided_step(s, bare); }), "onGuidedStep",
       R"({"sessionId":")" + s +
           R"(","lane":"lan-direct","action":"enable","mechanism":"auto","grant":null,"reason":null,)"
           R"("peerName":null,"peerAnswer":null,"peerAnsweredPath":null,"alternatives":[],"internetWhy":null,)"
           R"("summary":null})"},
      {"guided step, declined path", send([&](auto& l) { l.on_guided_step(s, declined); }), "onGuidedStep",
       R"({"sessionId":")" + s +
           R"(","lane":"lan-direct","action":"switch-to","mechanism":"unassisted","grant":null,"reason":null,)"
           R"("peerName":null,"peerAnswer":"declined-path","peerAnsweredPath":null,"alternatives":[],)"
           R"("internetWhy":null,"summary":{"fileCount":0,"totalBytes":0,"firstName":null}})"},
      {"guided step, declined transfer", send([&](auto& l) { l.on_guided_step(s, refused); }), "onGuidedStep",
       R"({"sessionId":")" + s +
           R"(","lane":"server-p2p","action":"confirm","mechanism":"deep-link","grant":null,"reason":null,)"
           R"("peerName":null,"peerAnswer":"declined-transfer","peerAnsweredPath":null,"alternatives":[],)"
           R"("internetWhy":"wifi-off","summary":null})"},
      {"note pair", send([](auto& l) { l.on_send_note_pair("a", "b"); }), "", ""},
      {"cancelled here", send([&](auto& l) { l.on_transfer_cancelled(s, false); }), "onTransferCancelled",
       R"({"sessionId":")" + s + R"(","by":"local"})"},
      {"cancelled by peer", send([&](auto& l) { l.on_transfer_cancelled(s, true); }), "onTransferCancelled",
       R"({"sessionId":")" + s + R"(","by":"peer"})"},
  });
}

TEST(EventPayloads, OfferAndShareEvents) {
  IncomingOfferPayload single{"o1", "acc", "Ann", {{"a", 1}, {"b", 2}}, 99, std::nullopt, std::nullopt};
  IncomingOfferPayload group{"o2", "acc", "Ann", {}, 0, std::pair<std::string, std::string>{"g1", "Team"}, "ann"};
  check({
      {"offer to one account", [&](AppHandle& a) { emit_incoming_offer(a, single); }, "onIncomingOffer",
       R"({"offer_id":"o1","from_account":"acc","from_display_name":"Ann","files":[{"name":"a","size":1},)"
       R"({"name":"b","size":2}],"total_size":99,"group_id":null,"group_name":null,"from_username":null})"},
      {"offer to a group, no files", [&](AppHandle& a) { emit_incoming_offer(a, group); }, "onIncomingOffer",
       R"({"offer_id":"o2","from_account":"acc","from_display_name":"Ann","files":[],"total_size":0,)"
       R"("group_id":"g1","group_name":"Team","from_username":"ann"})"},
      {"status", [](AppHandle& a) { emit_offer_status(a, "o1", "accepted"); }, "onOfferStatus",
       R"({"offer_id":"o1","status":"accepted"})"},
      {"mailbox, negative size", [](AppHandle& a) { emit_mailbox_notify(a, "i1", "acc", -5); }, "onMailboxNotify",
       R"({"item_id":"i1","from_account":"acc","size_bytes":-5})"},
      {"fallback", [](AppHandle& a) { emit_transfer_fallback_available(a, "o1", "s1", "acc"); },
       "onTransferFallbackAvailable", R"({"offer_id":"o1","session_id":"s1","peer_account":"acc"})"},
      {"history changed", [](AppHandle& a) { emit_transfer_history_changed(a); }, "onTransferHistoryChanged", "null"},
      {"offer session", [](AppHandle& a) { emit_offer_session_started(a, "o1", "s1"); }, "onOfferSessionStarted",
       R"({"offer_id":"o1","session_id":"s1"})"},
      {"friend send", [](AppHandle& a) { emit_friend_send_started(a, "acc", "t1", "relay", 3, 4096); },
       "onFriendSendStarted", R"({"accountId":"acc","transferId":"t1","lane":"relay","fileCount":3,"totalBytes":4096})"},
      {"dismissed", [](AppHandle& a) { emit_offer_dismissed(a, "o1", "expired"); }, "onOfferDismissed",
       R"({"offer_id":"o1","reason":"expired"})"},
      {"settings changed", [](AppHandle& a) { emit_settings_changed(a); }, "onSettingsChanged", "null"},
      {"receipt", [](AppHandle& a) { emit_friend_send_receipt(a, "t1", "seen"); }, "onFriendSendReceipt",
       R"({"transferId":"t1","state":"seen"})"},
      {"group sends", [](AppHandle& a) { emit_group_sends_changed(a, "g1"); }, "onGroupSendsChanged",
       R"({"group_id":"g1"})"},
      {"share upload", [](AppHandle& a) { emit_share_upload_progress(a, "sh", 1, 2); }, "onShareUploadProgress",
       R"({"share_id":"sh","sent_bytes":1,"total_bytes":2})"},
  });
}

crypto::Bytes cert_of(std::uint8_t device_byte, std::string name) {
  identity::CertBody b;
  b.aid.fill(0xAA);
  b.did.fill(device_byte);
  b.name = std::move(name);
  b.type = "desktop";
  b.enrolled = -7;
  return identity::encode_cert_body(b);
}

std::string id_of(std::uint8_t device_byte) {
  crypto::Bytes key(32, device_byte);
  return crypto::hex_lower(crypto::sha256_digest(key));
}

TEST(EventPayloads, ClipboardFailure) {
  check({
      {"a paste of the mounted clip failed", [](AppHandle& app) { emit_clipboard_failed(app, "clip-1", "clip-paste-failed"); },
       "onClipboardFailed", R"({"clipId":"clip-1","error":"clip-paste-failed"})"},
      {"quoted id", [](AppHandle& app) { emit_clipboard_failed(app, "a\"b", "clip-blocked"); }, "onClipboardFailed",
       R"({"clipId":"a\"b","error":"clip-blocked"})"},
  });
}

TEST(EventPayloads, RosterEvents) {
  struct FakeCore : RosterViewSource {
    enroll::PeerCompatRecord compat;
    std::optional<std::string> self_device_id() override { return id_of(0x22); }
    const enroll::PeerCompatRecord* peer_compat() override { return &compat; }
  };
  auto core = std::make_shared<FakeCore>();
  core->compat.note_peer_compat(id_of(0x11), std::nullopt);  // announced nothing: level 0
  core->compat.note_peer_compat(id_of(0x22), 0);             // this device: never flagged
  core->compat.note_peer_compat(id_of(0x33), 5);

  std::vector<identity::SignedCertBody> roster = {
      {cert_of(0x11, "one"), {}}, {crypto::Bytes{0xA0}, {}}, {cert_of(0x22, "two"), {}}, {cert_of(0x33, "three"), {}}};
  auto view = [](std::uint8_t b, std::string name, bool self, bool update) {
    return R"({"v":1,"deviceKey":")" + crypto::hex_lower(crypto::Bytes(32, b)) + R"(","deviceId":")" + id_of(b) +
           R"(","accountKey":")" + std::string(64, 'a') + R"(","name":")" + name +
           R"(","deviceType":"desktop","enrolledAt":-7,"isSelf":)" + (self ? "true" : "false") +
           R"(,"last_active_at":0,"last_active_at_rev":0,"last_active_at_writer":"","avatar":null,)"
           R"("deviceTypeHint":null,"os":null,"needsUpdate":)" +
           (update ? "true" : "false") + "}";
  };
  auto listener = [](std::shared_ptr<RosterViewSource> src, std::vector<identity::SignedCertBody> r) {
    return [src, r](AppHandle& app) {
      ShellRosterListener l(std::shared_ptr<AppHandle>(&app, [](AppHandle*) {}), [src] { return src; });
      l.on_roster_updated(r);
    };
  };
  check({
      {"roster, a corrupt entry skipped", listener(core, roster), "onRosterUpdated",
       R"({"roster":[)" + view(0x11, "one", false, true) + "," + view(0x22, "two", true, false) + "," +
           view(0x33, "three", false, false) + "]}"},
      {"core gone", listener(nullptr, {roster[0]}), "onRosterUpdated",
       R"({"roster":[)" + view(0x11, "one", false, false) + "]}"},
      {"nothing decodes", listener(core, {roster[1]}), "onRosterUpdated", R"({"roster":[]})"},
      {"revoked",
       [](AppHandle& app) {
         ShellRosterListener l(std::shared_ptr<AppHandle>(&app, [](AppHandle*) {}), nullptr);
         l.on_account_revoked("acc", "ann@example.com");
       },
       "onAccountRevoked", R"({"account_id":"acc","handle":"ann@example.com"})"},
  });
}


TEST(EventPayloads, EnrollEvents) {
  auto enroll = [](auto op) {
    return [op](AppHandle& app) {
      ShellEnrollListener l(std::shared_ptr<AppHandle>(&app, [](AppHandle*) {}));
      op(l);
    };
  };
  const std::string id = "00112233445566778899aabbccddeeff";
  const std::string view = R"({"v":1,"deviceKey":")" + crypto::hex_lower(crypto::Bytes(32, 0x44)) +
                           R"(","deviceId":")" + id_of(0x44) + R"(","accountKey":")" + std::string(64, 'a') +
                           R"(","name":"new \"one\"","deviceType":"desktop","enrolledAt":-7,"isSelf":true,)"
                           R"("last_active_at":0,"last_active_at_rev":0,"last_active_at_writer":"","avatar":null,)"
                           R"("deviceTypeHint":null,"os":null,"needsUpdate":false})";
  check({
      {"words", enroll([&](auto& l) { l.on_sas_ready(id, {"abandon", "ability", "able", "about", "above", "absent"}); }),
       "onSasReady",
       R"({"enrollId":")" + id + R"(","sas":["abandon","ability","able","about","above","absent"]})"},
      {"completed", enroll([&](auto& l) { l.on_enrollment_completed(id, {cert_of(0x44, "new \"one\""), {}}); }),
       "onEnrollmentCompleted", R"({"enrollId":")" + id + R"(","deviceCert":)" + view + "}"},
      {"completed, certificate undecodable", enroll([&](auto& l) { l.on_enrollment_completed(id, {}); }), "", ""},
      {"failed", enroll([&](auto& l) { l.on_enrollment_failed(id, QvError(ErrorKind::Protocol, "expected enroll-sas")); }),
       "onEnrollmentFailed",
       R"({"enrollId":")" + id + R"(","error":{"code":"Protocol","message":"expected enroll-sas","errorCode":"E-3001"}})"},
      {"aborted", enroll([&](auto& l) { l.on_enrollment_aborted(id, "sas-mismatch"); }), "onEnrollmentAborted",
       R"({"enrollId":")" + id + R"(","reason":"sas-mismatch"})"},
      {"invite", enroll([&](auto& l) { l.on_enrollment_invite(id, "Ann's Mac", "laptop", std::string(64, 'b')); }),
       "onEnrollmentInvite",
       R"({"enrollId":")" + id + R"(","offererName":"Ann's Mac","offererDeviceType":"laptop","offererAccountId":")" +
           std::string(64, 'b') + R"("})"},
      {"offer seen",
       [&](AppHandle& app) {
         ShellEnrollOfferSeenListener l(std::shared_ptr<AppHandle>(&app, [](AppHandle*) {}));
         l.on_offer_seen(id, "10.0.0.7:53319", "");
       },
       "onEnrollOfferSeen",
       R"({"enrollId":")" + id + R"(","enrolledDeviceAddress":"10.0.0.7:53319","enrolledDisplayName":""})"},
  });
}

TEST(EventPayloads, AnEnrollmentInviteBringsTheMainWindowForwardFirst) {
  auto app = std::make_shared<qv::testing::RecordingAppHandle>();
  app->add_window(std::string(kMainWindow));
  ShellEnrollListener l(app);
  l.on_enrollment_invite("00112233445566778899aabbccddeeff", "a", "b", "c");
  l.on_sas_ready("00112233445566778899aabbccddeeff", {});
  std::vector<std::string> what;
  for (const auto& e : app->log()) what.push_back(e.what);
  // No page listens for either event; the invite still surfaces the window,
  // and the words do not.
  EXPECT_EQ(what, (std::vector<std::string>{"unminimize main", "show main", "focus main", "in-process onEnrollmentInvite",
                                            "in-process onSasReady"}));
}


TEST(EventPayloads, IncomingSessions) {
  transfer::FileMeta text;
  text.kind = transfer::FileKind::Text;
  text.file_name = "json";
  text.size = 3;
  text.sha256.fill(0x01);
  text.merkle_root.fill(0x02);
  text.block_hashes = {crypto::Sha256Digest{}, crypto::Sha256Digest{}};
  text.block_hashes[1].fill(0xFF);
  text.block_size = 4;
  text.file_id.fill(0xAB);
  transfer::FileMeta empty;
  empty.file_name = "photo.PNG";
  const std::string h01(64, '0');
  const std::string text_json = R"({"kind":"text","fileId":")" + crypto::hex_lower(text.file_id) +
                                R"(","name":"json","size":3,"mimeType":"application/json","merkleRoot":")" +
                                crypto::hex_lower(text.merkle_root) + R"(","blockHashes":[")" + h01 + R"(",")" +
                                std::string(64, 'f') + R"("],"blockSize":4,"sha256":")" + crypto::hex_lower(text.sha256) + "\"}";
  const std::string empty_json = R"({"kind":"file","fileId":")" + std::string(32, '0') +
                                 R"(","name":"photo.PNG","size":0,"mimeType":"image/png","merkleRoot":")" + h01 +
                                 R"(","blockHashes":[],"blockSize":4194304,"sha256":")" + h01 + "\"}";

  auto recv_sessions = std::make_shared<RecvSessions>("recv_sessions lock");
  auto listener = [recv_sessions](auto op) {
    return [op, recv_sessions](AppHandle& app) {
      ShellReceiveListener l(std::shared_ptr<AppHandle>(&app, [](AppHandle*) {}), recv_sessions);
      op(l);
    };
  };
  sessions::IncomingSession session{"s1", "dev", "Ann", sessions::SessionState::Pending, {text, empty}, {{"f1", 7}}};
  sessions::IncomingNearbySession nearby{"s2", "dev", "Ann", "phone", "fp", sessions::SessionState::PinFailed,
                                         std::nullopt, std::nullopt, std::nullopt};
  sessions::IncomingNearbySession friendly = nearby;
  friendly.state = sessions::SessionState::Paused;
  friendly.friend_account_id = "acc";
  friendly.friend_handle = "ann@example.com";
  friendly.friend_username = "ann";
  const std::string nearby_session =
      R"({"sessionId":"s2","sender_device_id":"dev","sender_name":"Ann","sender_device_type":"phone",)"
      R"("sender_tls_cert_fp":"fp","state":"PinFailed","friend_account_id":null,"friend_handle":null,)"
      R"("friend_username":null})";
  check({
      {"session announced: always Active", listener([&](auto& l) { l.on_incoming_session(session); }),
       "onIncomingSession",
       R"({"session":{"sessionId":"s1","senderDeviceId":"dev","senderName":"Ann","state":"Active"},"files":[)" +
           text_json + "," + empty_json + R"(],"committed_offsets":{"f1":7}})"},
      {"session without files or offsets",
       listener([](auto& l) { l.on_incoming_session(sessions::IncomingSession{"s3", "d", "n", {}, {}, {}}); }),
       "onIncomingSession",
       R"({"session":{"sessionId":"s3","senderDeviceId":"d","senderName":"n","state":"Active"},"files":[],)"
       R"("committed_offsets":{}})"},
      {"nearby session keeps its own state", listener([&](auto& l) { l.on_incoming_nearby_session(nearby, {}, {}); }),
       "onIncomingNearbySession", R"({"session":)" + nearby_session + R"(,"files":[],"committed_offsets":{}})"},
      {"nearby friend session", listener([&](auto& l) { l.on_incoming_nearby_session(friendly, {empty}, {{"x", 1}}); }),
       "onIncomingNearbySession",
       R"({"session":{"sessionId":"s2","sender_device_id":"dev","sender_name":"Ann","sender_device_type":"phone",)"
       R"("sender_tls_cert_fp":"fp","state":"Paused","friend_account_id":"acc","friend_handle":"ann@example.com",)"
       R"("friend_username":"ann"},"files":[)" +
           empty_json + R"(],"committed_offsets":{"x":1}})"},
      {"quick share has no offsets", listener([&](auto& l) { l.on_quick_share_incoming(nearby, {}); }),
       "onQuickShareIncoming", R"({"session":)" + nearby_session + R"(,"files":[]})"},
      {"incoming progress", listener([](auto& l) { l.on_incoming_progress(TransferProgress{"s1", "f", 9, 3, 0, 0, 1}); }),
       "onIncomingProgress", R"({"sessionId":"s1","fileId":"f","committed_offset":3,"total_size":9,"bytesPerSec":1})"},
      {"file completed, path not UTF-8", listener([](auto& l) { l.on_incoming_file_completed("s1", "f", "/d/a\xFF.txt"); }),
       "onIncomingFileCompleted", "{\"sessionId\":\"s1\",\"fileId\":\"f\",\"savedPath\":\"/d/a\xEF\xBF\xBD.txt\"}"},
      {"receive note", listener([](auto& l) { l.on_receive_note("n"); }), "", ""},
      {"incoming failed", listener([](auto& l) { l.on_incoming_session_failed("s1", QvError(ErrorKind::Protocol, "odd")); }),
       "onIncomingSessionFailed", R"({"sessionId":"s1","error":{"code":"Protocol","message":"odd","errorCode":"E-3001"}})"},
      {"incoming cancelled by peer", listener([](auto& l) { l.on_transfer_cancelled("s1", true); }),
       "onTransferCancelled", R"({"sessionId":"s1","by":"peer"})"},
  });
  // Each announcement recorded its session; s1 left again when it failed.
  EXPECT_EQ(recv_sessions->with([](const auto& ids) { return ids; }), (std::set<std::string>{"s2", "s3"}));
}

TEST(MimeForExtension, LooksAtTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.PNG", "image/png"}, {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.gif", "image/gif"},
      {"a.pdf", "application/pdf"}, {"a.txt", "text/plain"}, {"a.mp4", "video/mp4"}, {"a.zip", "application/zip"},
      {"json", "application/json"}, {"archive.tar.gz", "application/octet-stream"},
      {"ends.", "application/octet-stream"}, {"", "application/octet-stream"}, {"a.png.exe", "application/octet-stream"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_for_extension(name), type) << name;
}

}  // namespace
}  // namespace qv::desktop

namespace qv::desktop {
namespace detail_recv_sessions_drop_test {

TEST(RecvSessions, AnIdLeavesWhenItsSessionFailsIsCancelledOrSavedItsLastFile) {
  struct Case {
    const char* name;
    std::function<void(ShellReceiveListener&)> after_first_file;
    bool known_after;
  };
  const std::vector<Case> cases = {
      {"one file of two saved", [](auto&) {}, true},
      {"both files saved", [](auto& l) { l.on_incoming_file_completed("s", "f2", "/d/b"); }, false},
      {"failed", [](auto& l) { l.on_incoming_session_failed("s", QvError(ErrorKind::Io, "disk")); }, false},
      {"cancelled", [](auto& l) { l.on_transfer_cancelled("s", true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<qv::testing::RecordingAppHandle>();
    auto ids = std::make_shared<RecvSessions>("recv_sessions lock");
    ShellReceiveListener l(app, ids);
    l.on_incoming_session(sessions::IncomingSession{"s", "dev", "Ann", {}, {transfer::FileMeta{}, transfer::FileMeta{}}, {}});
    l.on_incoming_file_completed("s", "f1", "/d/a");
    c.after_first_file(l);
    EXPECT_EQ(ids->with([](const auto& set) { return set.contains("s"); }), c.known_after);
  }
}

}  // namespace detail_recv_sessions_drop_test
}  // namespace qv::desktop
