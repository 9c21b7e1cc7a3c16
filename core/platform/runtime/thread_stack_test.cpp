/*
 * Checks how a minimum stack size is parsed from text, that the process keeps the first size it
 * read, and how thread names are cut to 15 bytes. The table tests call the parser and the name
 * cutter directly, while run_plain_thread starts a real thread and brings back the stack size and
 * name it sees for itself. Because the size is fixed by its first read, the test that sets its own
 * QV_MIN_STACK runs in a separate process.
 */
#include "core/platform/runtime/thread_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/thread_name.h"

namespace qv {
namespace {

// The expected fallback for unset, malformed or overflowing text; "0" is a valid number and stays
// 0.
constexpr std::size_t k2MiB = 2'097'152;

TEST(MinStack, OnlyAPlainDecimalNumberOfBytesCounts) {
  struct Case {
    const char* value;
    std::size_t want;
  } cases[] = {
      {nullptr, k2MiB},
      {"1048576", 1'048'576},
      {"+1048576", 1'048'576},
      {"0", 0},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"18446744073709551616", k2MiB},  // overflows
      {"-1", k2MiB},
      {"1MB", k2MiB},
      {"", k2MiB},
      {"+", k2MiB},
      {"++1", k2MiB},
      {" 1", k2MiB},
      {"1 ", k2MiB},
      {"0x10", k2MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(min_stack_from(c.value), c.want);
  }
}

TEST(MinStack, IsReadOncePerProcess) {
  const std::size_t first = min_stack_bytes();
  const char* old = std::getenv("QV_MIN_STACK");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("QV_MIN_STACK", first == 65536 ? "131072" : "65536", 1);
  // The variable now differs from first (131072 if first was 65536, else 65536), so a second read
  // would show here.
  EXPECT_EQ(min_stack_bytes(), first);
  if (old) {
    ::setenv("QV_MIN_STACK", saved.c_str(), 1);
  } else {
    ::unsetenv("QV_MIN_STACK");
  }
}

struct Seen {
  std::size_t stack = 0;
  std::string name;
};

Seen run_plain_thread(const char* name) {
  Seen seen;
  auto t = PlainThread::start(name, [&] {
    pthread_attr_t attr;
    // If the attributes can't be read, stack stays 0 and the expected size won't match.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen.stack);
      pthread_attr_destroy(&attr);
    }
    seen.name = current_thread_name();
  });
  // The thread writes seen by reference, so it must end before seen is returned.
  t.join();
  return seen;
}

TEST(PlainThreadDeathTest, StartsWithTheVariablesStackSizeAndACutName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so the variable is read for the first time here.
  EXPECT_EXIT(
      {
        ::setenv("QV_MIN_STACK", "+1048576", 1);
        const Seen seen = run_plain_thread("qv-dataplane-worker");
        std::fprintf(stderr, "stack=%zu name=%s\n", seen.stack, seen.name.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "stack=1048576 name=qv-dataplane-wo\n");
}

TEST(ThreadName, KeepsWhatFitsElseTheFirst15Bytes) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"qv-rt-worker", "qv-rt-worker"},
      {"qv-journal-trac", "qv-journal-trac"},  // exactly 15
      {"qv-journal-trace", "qv-journal-trac"},
      {"qv-desktop-offload", "qv-desktop-offl"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_thread_name(c.name), c.want);
  }
  EXPECT_EQ(run_plain_thread("qv-desktop-offload").name, "qv-desktop-offl");
}

}  // namespace
}  // namespace qv
