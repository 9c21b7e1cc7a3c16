// The socket server's connections, each served on a thread of its own: a
// FETCH that waits for its start holds up no LIST, and the threads that came
// free serve the next requests.
#include "desktop/clipboard/fpipc/fp_socket_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "fileprovider/ipc_client.h"
#include "testing/eventually.h"
#include "testing/scripted_clip_source.h"
#include "testing/temp_dir.h"

namespace qv::desktop::fpipc {
namespace {

TEST(FpSocketServerThreads, AFetchWaitingForItsStartHoldsUpNoListAndFreedThreadsServeAgain) {
  qv::testing::TempDir dir;
  auto source = std::make_shared<qv::testing::ScriptedClipSource>();
  source->add_file("g-0", "", "a.txt", "hello");
  source->hold_starts();
  FpConnectionContext ctx;
  ctx.source = source;
  const std::string path = (dir.path() / "fp.sock").string();
  auto server = FpSocketServer::start(path, ctx);
  ASSERT_TRUE(server) << server.error();
  // A LIST held up behind the FETCH would end here, not hang.
  FileProviderTimings timings;
  timings.client_receive = std::chrono::milliseconds(5'000);

  std::string fetched;
  std::thread fetcher([&] {
    auto c = fileprovider::IPCClient::connect(path, timings);
    ASSERT_TRUE(c);
    auto r = (*c)->fetch("g-0", 0, 0, [&](std::string_view chunk) -> fileprovider::FpClientResult<void> {
      fetched += chunk;
      return {};
    });
    EXPECT_TRUE(r) << r.error().message;
  });
  const bool started = qv::testing::eventually([&] { return source->starts() == 1; });
  std::vector<std::string> listed_names;
  for (int round = 0; round < 3 && started; ++round) {
    auto c = fileprovider::IPCClient::connect(path, timings);
    auto listed = c ? (*c)->list() : decltype((*c)->list())(std::unexpected(c.error()));
    listed_names.push_back(listed && listed->size() == 1 ? listed->front().name : "no listing");
  }
  // Whatever happened, the FETCH may go on now.
  source->release_starts();
  fetcher.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(listed_names, (std::vector<std::string>{"a.txt", "a.txt", "a.txt"}));
  EXPECT_EQ(fetched, "hello");
  // The FETCH's thread is free again, and so are the LISTs'.
  for (int round = 0; round < 3; ++round) {
    auto c = fileprovider::IPCClient::connect(path, timings);
    ASSERT_TRUE(c);
    EXPECT_TRUE((*c)->list());
  }
  server->reset();
}

}  // namespace
}  // namespace qv::desktop::fpipc
