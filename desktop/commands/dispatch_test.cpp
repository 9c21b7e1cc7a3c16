/*
 * Checks how a command call gets from its name to its answer: the name lookup, the dispatch
 * through a shell, the argument readers, the resolver that lets one answer through, and the
 * offload threads that asynchronous work runs on. Many cases are about failure, where a handler
 * that throws, a thread that cannot start or a badly typed argument must still end in an answer.
 * ShellOptions lets a test put in its own program runner or thread starter to bring such failures
 * about. The offload and resolver tests work without a shell, and the last test covers the choice
 * of the data folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/platform/runtime/thread_stack.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/offload.h"
#include "testing/command_probe.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace {

// Each shell gets a recording handle of its own. Whatever the options capture by reference must be
// declared before the shell in the test, so that it outlives it.
std::unique_ptr<DesktopShell> make_shell(ShellOptions options = {}) {
  return std::make_unique<DesktopShell>(std::make_shared<qv::testing::RecordingAppHandle>(), std::move(options));
}

TEST(CommandNames, EveryNameIsFoundAndNearMissesAreNot) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    auto id = find_command(kCommandNames[i]);
    ASSERT_TRUE(id) << kCommandNames[i];
    // The position in kCommandNames must equal the enum value, so a name added to one list but
    // placed differently in the other fails here.
    EXPECT_EQ(static_cast<std::size_t>(*id), i);
  }
  // The lookup is exact: a different letter case, a space or newline at either end, or a missing
  // last letter each makes another name.
  for (std::string_view miss : {"Core_version", "core_version ", "core_versio", " core_version", "CORE_VERSION",
                                "core_version\n", "", "short", "new_cor", "a_name_that_is_much_longer_than_any_command_x"}) {
    EXPECT_FALSE(find_command(miss)) << miss;
  }
}

TEST(Dispatch, UnknownNamesAreNotDispatchedAndCoreVersionNeedsNoCore) {
  auto shell = make_shell();
  for (std::string name : {"Core_version", "core_version ", "core_versio"}) {
    // An unknown name is never answered; the host has to reject the call itself, with the text
    // checked below.
    auto a = qv::testing::call(*shell, name);
    EXPECT_FALSE(a.dispatched) << name;
    EXPECT_EQ(unknown_command_text(name), "Command " + name + " not found");
  }
  // new_core has not been called on this shell, so the answer shows that the command works without
  // a core.
  auto a = qv::testing::call(*shell, "core_version");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"("1.1.4")");
}

TEST(Dispatch, TheOsDeviceNameIsAskedOnEveryCall) {
  int asked = 0;
  ShellOptions options;
  options.run_program = [&asked](const std::string& program, const std::vector<std::string>&) -> std::optional<std::string> {
    // Other programs yield nothing and leave the counter alone, so only runs of hostnamectl are
    // counted.
    if (program != "/usr/bin/hostnamectl") return std::nullopt;
    return "Box " + std::to_string(++asked);
  };
  auto shell = make_shell(std::move(options));
  EXPECT_EQ(qv::testing::call(*shell, "get_os_device_name").json, R"("Box 1")");
  // A name cached from the first call would give "Box 1" again.
  EXPECT_EQ(qv::testing::call(*shell, "get_os_device_name").json, R"("Box 2")");
}

TEST(Dispatch, ASyncCallWhoseHandlerThrowsIsAnswered) {
  ShellOptions options;
  options.run_program = [](const std::string&, const std::vector<std::string>&) -> std::optional<std::string> {
    throw std::runtime_error("no programs");
  };
  auto shell = make_shell(std::move(options));
  auto a = qv::testing::call(*shell, "get_os_device_name");
  EXPECT_TRUE(a.dispatched);
  EXPECT_FALSE(a.ok);
  // The exception must be turned into exactly one answer, neither none nor a second one on top of
  // another.
  EXPECT_EQ(a.answers, 1);
  EXPECT_EQ(a.json, R"({"code":"Internal","message":"command task failed: no programs","errorCode":null})");
}

TEST(Dispatch, ArgumentsThatAreNotAnObjectAreRefused) {
  auto shell = make_shell();
  // An array, JSON that breaks off, and a plain string: the first and the last parse well but are
  // still no argument object.
  for (std::string args : {"[1]", "{", "\"x\""}) {
    auto a = qv::testing::call(*shell, "core_version", args);
    EXPECT_FALSE(a.ok) << args;
    // This refusal is a bare JSON string, unlike the object with code and message that a failing
    // handler gives.
    EXPECT_TRUE(nlohmann::json::parse(a.json).is_string()) << a.json;
  }
  // null stands for a call without arguments and is accepted.
  EXPECT_TRUE(qv::testing::call(*shell, "core_version", "null").ok);
}

TEST(Resolver, AnswersOnceFromAnyThread) {
  std::atomic<int> replies{0};
  std::string first;
  // The counter is atomic because eight threads compete to answer. The string needs no lock as
  // long as the resolver lets a single reply through, which is what the test checks.
  auto r = std::make_shared<Resolver>("x_command", [&](bool, std::string json) {
    ++replies;
    first = json;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { r->resolve(std::to_string(i)); });
  for (auto& t : threads) t.join();
  // A rejection after the answer reports false and does not reach the reply function.
  EXPECT_FALSE(r->reject_text("late"));
  EXPECT_EQ(replies.load(), 1);
  EXPECT_TRUE(r->answered());
}

// Argument readers over a table of JSON values.
struct ArgCase {
  std::string args;
  std::string kind;  // "u32", "opt_u32", "string", "opt_string", "bool", "list"
  std::string want;  // the value read (as JSON), or the refusal text
  bool ok;
};

// Calls one argument reader on a hand-made context, without dispatching. The command id matters
// for the refusal texts, which name the command.
std::string read_arg(const ArgCase& c) {
  auto shell = make_shell();
  const auto args = nlohmann::json::parse(c.args);
  CommandContext ctx{*shell, CommandId::set_auto_lock_minutes, args};
  auto text_of = [](const auto& r) -> std::string {
    // A refusal travels as a JSON string, so it is parsed back to the plain text that the cases
    // list.
    if (!r) return nlohmann::json::parse(r.error().json).template get<std::string>();
    nlohmann::json j;
    // Tells the optional readers from the others at compile time. For {} arg_opt_u32 succeeds with
    // an empty optional, j keeps its initial null, and the result is "null".
    if constexpr (requires { r->has_value(); }) {
      if (r->has_value()) j = **r;
    } else {
      j = *r;
    }
    return j.dump();
  };
  if (c.kind == "u32") return text_of(u32_arg(ctx, "k"));
  if (c.kind == "opt_u32") return text_of(arg_opt_u32(ctx, "k"));
  if (c.kind == "string") return text_of(arg_string(ctx, "k"));
  if (c.kind == "opt_string") return text_of(arg_opt_string(ctx, "k"));
  if (c.kind == "bool") return text_of(arg_bool(ctx, "k"));
  return text_of(arg_string_list(ctx, "k"));
}

TEST(ArgumentReaders, ReadOrRefuseWithTheFrameworkTexts) {
  const std::string p = "invalid args `k` for command `set_auto_lock_minutes`: ";
  // The u32 rows sit on the limits: 4294967295 is the largest value, and one more is an invalid
  // value, not an invalid type. A float is refused even when whole, and 1e3 is reported as 1000.0.
  // For the optional readers a missing key and null both read as nothing, while the plain string
  // reader refuses them with different texts.
  const std::vector<ArgCase> cases = {
      {R"({"k":0})", "u32", "0", true},
      {R"({"k":4294967295})", "u32", "4294967295", true},
      {R"({"k":-1})", "u32", p + "invalid value: integer `-1`, expected u32", false},
      {R"({"k":4294967296})", "u32", p + "invalid value: integer `4294967296`, expected u32", false},
      {R"({"k":1.0})", "u32", p + "invalid type: floating point `1.0`, expected u32", false},
      {R"({"k":1e3})", "u32", p + "invalid type: floating point `1000.0`, expected u32", false},
      {R"({"k":"7"})", "u32", p + "invalid type: string \"7\", expected u32", false},
      {R"({})", "u32", p + "command set_auto_lock_minutes missing required key k", false},
      {R"({"k":null})", "opt_u32", "null", true},
      {R"({})", "opt_u32", "null", true},
      {R"({"k":12})", "opt_u32", "12", true},
      {R"({"k":-5})", "opt_u32", p + "invalid value: integer `-5`, expected u32", false},
      {R"({"k":"x"})", "string", R"("x")", true},
      {R"({"k":1})", "string", p + "invalid type: integer `1`, expected a string", false},
      {R"({"k":null})", "string", p + "invalid type: null, expected a string", false},
      {R"({})", "string", p + "command set_auto_lock_minutes missing required key k", false},
      {R"({"k":null})", "opt_string", "null", true},
      {R"({})", "opt_string", "null", true},
      {R"({"k":""})", "opt_string", R"("")", true},
      {R"({"k":{}})", "opt_string", p + "invalid type: map, expected a string", false},
      {R"({"k":true})", "bool", "true", true},
      {R"({"k":1})", "bool", p + "invalid type: integer `1`, expected a boolean", false},
      {R"({})", "bool", p + "command set_auto_lock_minutes missing required key k", false},
      {R"({"k":["a","b"]})", "list", R"(["a","b"])", true},
      {R"({"k":["a",2]})", "list", p + "invalid type: integer `2`, expected a string", false},
      {R"({"k":"a"})", "list", p + "invalid type: string \"a\", expected a sequence", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " as " + c.kind);
    EXPECT_EQ(read_arg(c), c.want);
  }
}

TEST(ArgumentReaders, OffloadStackFollowsTheVariable) {
  struct StackCase {
    const char* value;
    std::size_t bytes;
  };
  // 4194304 bytes is 4 MiB, with or without a plus sign. A unit suffix, a negative number, a lone
  // sign, a number too large for 64 bits and an unset variable all fall back to 2 MiB.
  for (auto c : {StackCase{"+4194304", 4u << 20}, StackCase{"4194304", 4u << 20}, StackCase{"4M", 2u << 20},
                 StackCase{"-1", 2u << 20}, StackCase{"+", 2u << 20}, StackCase{"", 2u << 20},
                 StackCase{"99999999999999999999999", 2u << 20}, StackCase{nullptr, 2u << 20}}) {
    EXPECT_EQ(min_stack_from(c.value), c.bytes) << (c.value ? c.value : "(unset)");
  }
}

// The work answers with the stack size of the thread it runs on, so the caller can measure the
// thread that offload started. If the attributes cannot be read the answer is 0, which fails the
// size check.
OffloadWork answer_with_thread() {
  return [] {
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return Answer(std::to_string(stack));
  };
}

TEST(Offload, RunsOnANamedThreadAndAnswersItsFailures) {
  qv::testing::PendingCall ok;
  offload(start_detached_thread, answer_with_thread(), ok.resolver("x"));
  auto a = ok.wait();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  // Linux keeps 15 characters of a thread name, so a longer name shows up cut to this.
  EXPECT_EQ(a->thread, "qv-desktop-offl");
  EXPECT_GE(std::stoull(a->json), min_stack_bytes());

  qv::testing::PendingCall refused;
  bool ran = false;
  // This starter reports an error without running the body, as a system out of threads would.
  offload([](std::string_view, PlainThread::Body) -> Status { return fail(ErrorKind::Internal, "Resource temporarily unavailable"); },
          [&ran] {
            ran = true;
            return respond_unit();
          },
          refused.resolver("x"));
  a = refused.wait();
  ASSERT_TRUE(a);
  // The work must not run on the calling thread as a fallback.
  EXPECT_FALSE(ran);
  EXPECT_EQ(a->json, R"({"code":"Internal","message":"spawn offload thread: Resource temporarily unavailable","errorCode":null})");

  qv::testing::PendingCall thrown;
  // Here the exception's own text is lost: the caller learns only that the thread ended without
  // sending an answer.
  offload(start_detached_thread, []() -> Answer { throw std::runtime_error("boom"); }, thrown.resolver("x"));
  a = thrown.wait();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json, R"({"code":"Internal","message":"offload thread exited: channel closed","errorCode":null})");

  // Later calls still work.
  qv::testing::PendingCall after;
  offload(start_detached_thread, [] { return respond_bool(true); }, after.resolver("x"));
  a = after.wait();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json, "true");
}

TEST(Dispatch, AnAsyncCallWhoseTaskThrowsIsAnswered) {
  ShellOptions options;
  // The starter throws instead of returning an error, so the exception leaves the asynchronous
  // task itself, and its text is kept in the answer.
  options.start_thread = [](std::string_view, PlainThread::Body) -> Status { throw std::runtime_error("no threads"); };
  auto shell = make_shell(std::move(options));
  auto a = qv::testing::start_call(*shell, "new_core").wait();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->json, R"({"code":"Internal","message":"command task failed: no threads","errorCode":null})");
}

TEST(Offload, TwoCallsRunAtOnceAndTheSecondMayAnswerFirst) {
  std::promise<void> second_done;
  // The work takes a copy of the shared future, and the promise stays with the test, which decides
  // when the first call may finish.
  auto second_future = second_done.get_future().share();
  qv::testing::PendingCall first;
  qv::testing::PendingCall second;
  offload(start_detached_thread,
          [second_future] {
            // Finishes only after the later call has answered.
            second_future.wait();
            return respond_string("first");
          },
          first.resolver("a"));
  offload(start_detached_thread, [] { return respond_string("second"); }, second.resolver("b"));
  // If offloaded calls ran one after another, the first would block the second and no answer could
  // come here.
  auto b = second.wait();
  ASSERT_TRUE(b);
  EXPECT_FALSE(first.answered());
  // Must come before the wait on the first call, which is still blocked on this promise.
  second_done.set_value();
  auto a = first.wait();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json, R"("first")");
}

TEST(DataFolder, FollowsTheEnvironment) {
  struct Case {
    DataFolderEnv env;
    std::string want;
  };
  // The rows go down the order of precedence: QV_DATA_HOME wins over the others, then
  // XDG_DATA_HOME, then HOME with /.local/share added, and last the relative folder, which gets no
  // application name joined to it.
  const std::vector<Case> cases = {
      {{"/q", "/x", "/h"}, "/q/com.quorvane.app"},
      {{"", "/x", "/h"}, "/x/com.quorvane.app"},
      {{std::nullopt, "", "/h"}, "/h/.local/share/com.quorvane.app"},
      {{std::nullopt, std::nullopt, ""}, "quorvane-data"},
      {{}, "quorvane-data"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_folder_for(c.env).string(), c.want);
}

}  // namespace
}  // namespace qv::desktop
