// The transfer commands through dispatch: what each answers before the core
// exists, and on a core without an account, the registry of sends.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/session/core_session.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/state/send_sessions.h"
#include "core/wires/control/session_setup_messages.h"
#include "testing/command_probe.h"
#include "testing/fake_control_transport.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_transfer_commands_test {

using Json = nlohmann::json;

const std::string kFile = std::string(R"({"fileId":")") + std::string(32, 'a') +
                          R"(","name":"a.txt","size":5,"mimeType":"text/plain","merkleRoot":")" + std::string(64, 'b') +
                          R"(","blockHashes":[],"blockSize":0,"sha256":")" + std::string(64, 'c') + R"("})";

struct Shell {
  qv::testing::TempDir home;
  std::shared_ptr<qv::testing::RecordingAppHandle> app = std::make_shared<qv::testing::RecordingAppHandle>();
  std::unique_ptr<DesktopShell> shell;

  explicit Shell(sessions::SessionTimeouts bounds = {}) {
    ShellOptions options;
    options.env = DataFolderEnv{home.path().string(), std::nullopt, std::nullopt};
    options.session_timeouts = bounds;
    shell = std::make_unique<DesktopShell>(app, std::move(options));
  }
  qv::testing::CommandAnswer call(const std::string& name, const std::string& args = "") {
    return qv::testing::call(*shell, name, args);
  }
  bool open_core() { return call("new_core").json == "null"; }
};

// {"code","message"} of an answer (the error code left out), or the answer itself.
std::string code_and_message(const qv::testing::CommandAnswer& a) {
  auto j = Json::parse(a.json, nullptr, false);
  if (a.ok || !j.is_object()) return a.json;
  return j.value("code", "") + ": " + j.value("message", "");
}

struct Call {
  std::string name;
  std::string args;
  std::string want;
};

void check(Shell& s, const std::vector<Call>& calls) {
  for (const auto& c : calls) {
    auto a = s.call(c.name, c.args);
    EXPECT_TRUE(a.dispatched) << c.name;
    EXPECT_EQ(code_and_message(a), c.want) << c.name << " " << c.args;
  }
}

const std::string kNoCore = "Internal: core not initialised (call new_core first)";

TEST(TransferCommands, BeforeTheCoreOnlyTheCommandsThatNeedNoneAnswer) {
  Shell s;
  const std::string sid = std::string(32, '1');
  check(s, {
               {"create_send_session", R"({"receiverDeviceId":"d","files":[]})", kNoCore},
               {"create_nearby_send_session", R"({"nearbyDeviceId":"d","files":[)" + kFile + "]}", kNoCore},
               {"start_transfer", R"({"sessionId":"s"})", kNoCore},
               {"pause_transfer", R"({"sessionId":"s"})", kNoCore},
               {"resume_transfer", R"({"sessionId":"s"})", kNoCore},
               {"cancel_transfer", R"({"sessionId":"s"})", kNoCore},
               {"choose_transfer_path", R"({"sessionId":"s","path":"relay","consentInternet":false})", kNoCore},
               {"retry_transfer", R"({"sessionId":"s"})", kNoCore},
               {"decline_transfer", R"({"sessionId":"s"})", kNoCore},
               {"retry_send", R"({"sessionId":"s"})", kNoCore},
               {"start_receiver", "", kNoCore},
               {"stop_receiver", "", kNoCore},
               {"accept_incoming", R"({"sessionId":"s"})", kNoCore},
               {"accept_nearby_incoming", R"({"sessionId":")" + sid + R"("})", kNoCore},
               {"reject_incoming", R"({"sessionId":")" + sid + R"("})", kNoCore},
               {"set_send_file_path", R"({"sessionId":"s","localPath":"/x"})", "InvalidArgument: unknown session_id: s"},
               {"get_committed_offset", R"({"sessionId":"s","fileId":"f"})", "InvalidArgument: unknown session_id: s"},
               {"saved_file_exists", R"({"path":"/etc/passwd"})", "false"},
               {"read_file_meta", R"({"localPath":"/nonexistent/x","blockSize":1})",
                "InvalidArgument: blockSize must be 0 or 4096..16777216"},
           });
  auto missing = s.call("accept_incoming");
  EXPECT_EQ(Json::parse(missing.json),
            "invalid args `sessionId` for command `accept_incoming`: command accept_incoming missing required key sessionId");
  EXPECT_TRUE(code_and_message(s.call("open_path", R"({"path":"/etc/passwd"})")).starts_with("Io: download dir unavailable: "));
}

TEST(TransferCommands, ReadFileMetaDescribesAFileWithoutACore) {
  Shell s;
  const auto path = s.home.path() / "note.txt";
  std::ofstream(path) << "hello";
  auto a = s.call("read_file_meta", Json{{"localPath", path.string()}, {"blockSize", 0}}.dump());
  ASSERT_TRUE(a.ok) << a.json;
  auto j = Json::parse(a.json);
  EXPECT_EQ(j["kind"], "file");
  EXPECT_EQ(j["mimeType"], "text/plain");
  EXPECT_EQ(j["blockSize"], 4194304);
  EXPECT_EQ(j["sha256"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(code_and_message(s.call("read_file_meta", Json{{"localPath", s.home.path().string()}, {"blockSize", 0}}.dump())),
            "InvalidArgument: path is a directory");
}

TEST(TransferCommands, TheShellsSessionBoundsAreTheBoundsOfTheCoreNewCoreOpens) {
  sessions::SessionTimeouts bounds;
  bounds.blocked_hold = std::chrono::milliseconds(1'500);
  bounds.committed_offset_wait = std::chrono::milliseconds(40);
  bounds.consent_cap = 1;
  Shell s(bounds);
  ASSERT_TRUE(s.open_core());
  auto core = s.shell->state().session.with([](const auto& c) { return c; });
  ASSERT_TRUE(core);
  EXPECT_EQ(core->session_timeouts().blocked_hold.count(), 1'500);
  auto services = sessions::session_services(*core);
  EXPECT_EQ(services->send_core().timeouts.committed_offset_wait.count(), 40);
  // The core's consent cards keep to its cap of one.
  auto& cards = services->consents();
  ASSERT_TRUE(cards.raise("a", {}, {}, 10'000'000));
  EXPECT_FALSE(cards.raise("b", sessions::ConsentSessionId{1}, {}, 10'000'000));
}

TEST(TransferCommands, OnACoreEachCommandRefusesWhatItCannotFind) {
  Shell s;
  ASSERT_TRUE(s.open_core());
  const std::string sid = std::string(32, '1');
  std::string two_files = "[" + kFile + "," + kFile + "]";
  two_files.replace(two_files.rfind(std::string(64, 'b')), 2, "");  // the second file's merkle root: 31 bytes
  check(s, {
               {"create_send_session", R"({"receiverDeviceId":"d","files":[]})",
                "InvalidArgument: no files in nearby send session"},
               {"create_send_session", R"({"receiverDeviceId":"d","files":)" + two_files + "}",
                "InvalidArgument: merkle_root must be 32-byte hex"},
               // Neither of the account nor paired: unknown, and never dialled over the own-account rung.
               {"create_nearby_send_session", R"({"nearbyDeviceId":"d","files":[)" + kFile + "]}",
                "UnknownDevice: unknown device: d"},
               {"start_transfer", R"({"sessionId":"s"})", "InvalidArgument: unknown session_id: s"},
               {"pause_transfer", R"({"sessionId":"s"})", "InvalidArgument: unknown session_id: s"},
               {"cancel_transfer", R"({"sessionId":"s"})", "null"},
               {"choose_transfer_path", R"({"sessionId":"s","path":"relay","consentInternet":false})",
                "InvalidArgument: choose_transfer_path: unknown path relay"},
               {"choose_transfer_path", R"({"sessionId":"s","path":"lan-direct","consentInternet":false})",
                "InvalidArgument: no transfer s is waiting on a path choice"},
               {"retry_transfer", R"({"sessionId":"s"})", "InvalidArgument: no transfer s is waiting on a path choice"},
               {"retry_send", R"({"sessionId":"s"})", "InvalidArgument: send not kept for retry"},
               {"accept_incoming", R"({"sessionId":"anything"})", "null"},
               {"accept_nearby_incoming", R"({"sessionId":")" + sid + R"("})", "Protocol: unknown nearby session " + sid},
               {"reject_incoming", R"({"sessionId":"abc"})", "Protocol: unknown nearby session abc"},
               {"stop_receiver", "", "null"},
           });
  EXPECT_EQ(s.app->events().size(), 0u);
}

// A registered send as the create commands leave it, over a session of its own.
std::shared_ptr<SendEntry> register_entry(CoreState& state, const std::string& id, std::size_t files,
                                          std::shared_ptr<ports::ControlTransport> control = nullptr) {
  auto session = std::make_shared<sessions::SenderSession>();
  session->session_id_text = id;
  session->control = std::move(control);
  session->state.with([](auto& st) { st.current_block_size = 4096; });
  auto handle = sessions::register_send_session(std::make_shared<sessions::SendSessions>(), session);
  std::vector<SessionFile> list;
  for (std::size_t i = 0; i < files; ++i) {
    FileMetaInput meta{.file_id = std::string(31, 'a') + std::to_string(i)};
    meta.merkle_root = meta.sha256 = std::string(64, 'b');
    list.push_back(SessionFile{std::move(meta), ""});
  }
  auto entry = std::make_shared<SendEntry>(std::move(handle), nullptr, std::move(list));
  insert_send_session(state, entry);
  return entry;
}

TEST(TransferCommands, ARegisteredSendTakesPathsPausesResumesAndGoesWithItsCancel) {
  Shell s;
  ASSERT_TRUE(s.open_core());
  const std::string id = std::string(32, 'e');
  auto entry = register_entry(s.shell->state(), id, 3);
  const std::string sid = R"({"sessionId":")" + id + R"("})";
  check(s, {
               {"start_transfer", sid, "InvalidArgument: no local file path set for file " + std::string(31, 'a') +
                                           "0 (call set_send_file_paths)"},
               {"set_send_file_path", R"({"sessionId":")" + id + R"(","localPath":"/one"})", "null"},
               {"start_transfer", sid, "InvalidArgument: no local file path set for file " + std::string(31, 'a') +
                                           "1 (call set_send_file_paths)"},
               {"set_send_file_paths", R"({"sessionId":")" + id + R"(","paths":[{"fileId":")" + std::string(31, 'a') +
                                           R"(2","path":"/three"},["nope","/x"]]})",
                "InvalidArgument: unknown file_id: nope"},
               {"pause_transfer", sid, "null"},
               {"pause_transfer", sid, "InvalidArgument: session is not active"},
               {"resume_transfer", sid, "null"},
               {"resume_transfer", sid, "null"},
               {"get_committed_offset", R"({"sessionId":")" + id + R"(","fileId":"xyz"})",
                "InvalidArgument: file_id must be 16-byte hex"},
               {"cancel_transfer", sid, "null"},
               {"pause_transfer", sid, "InvalidArgument: unknown session_id: " + id},
               {"cancel_transfer", sid, "null"},
           });
  const auto paths = entry->files.with([](const auto& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(x.path);
    return out;
  });
  EXPECT_EQ(paths, (std::vector<std::string>{"/one", "", "/three"}));
  EXPECT_EQ(entry->handle.session()->state.with([](const auto& st) { return st.state; }),
            sessions::SessionState::Cancelled);
}

TEST(TransferCommands, TheCommittedOffsetIsAskedOfThePeerWithTheSendLockFree) {
  Shell s;
  ASSERT_TRUE(s.open_core());
  const std::string id = std::string(32, 'f');
  const std::string file = std::string(32, '0');
  auto wire = std::make_shared<qv::testing::FakeControlTransport>();
  auto entry = register_entry(s.shell->state(), id, 1, wire);
  auto pending = qv::testing::start_call(*s.shell, "get_committed_offset",
                                         R"({"sessionId":")" + id + R"(","fileId":")" + file + R"("})");
  // While the peer has not answered, the registry's other commands still answer.
  EXPECT_EQ(s.call("set_send_file_path", R"({"sessionId":")" + id + R"(","localPath":"/p"})").json, "null");
  EXPECT_FALSE(pending.answered());
  wires::Progress other{id, std::string(32, '9'), 1, 2, 3};
  wires::Progress mine{id, file, 8192, 8300, 2};
  wire->push(wires::ControlMessage(other));
  wire->push(wires::ControlMessage(mine));
  auto a = pending.wait();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json, R"({"committed_offset":8192,"committed_sealed_offset":8300,"committed_block_index":2,"block_size":4096})");
}

}  // namespace detail_transfer_commands_test
}  // namespace qv::desktop
