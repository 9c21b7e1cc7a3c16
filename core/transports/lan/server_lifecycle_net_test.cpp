// The data server's life: bind, re-bind, re-key, stop, and the sweeper that
// drops kept partial files once they are old enough.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core/transports/lan/server_net_test_support_internal.h"

namespace qv::lan {
namespace detail_server_lifecycle_net_test {

using std::chrono::milliseconds;
using server_net_test::SnServer;
using server_net_test::SnFile;
using qv::testing::eventually;
using server_net_test::sn_ms;

TEST(DataServerNet, LifecycleBindRekeyStop) {
  SnServer srv;
  EXPECT_NE(srv.port(), 0);
  EXPECT_EQ(srv.server().listener_addr(), srv.started.bound);
  auto again = start_dataplane_server("127.0.0.1", srv.port(), srv.id.cert_der, srv.id.key_der.clone(),
                                      crypto::ByteArray<32>{}, {.temp_root = srv.dir.path()});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text.starts_with(fmt::format("bind data 127.0.0.1:{}: ", srv.port())))
      << again.error().text;

  // A re-bind keeps open connections working.
  auto open = srv.conn();
  ASSERT_TRUE(open);
  srv.server().request_rebind();
  ASSERT_TRUE(open->send_request("GET", "/api/localsend/v2/info", ""));
  ASSERT_TRUE(open->read_reply());
  // The listener comes back on the same port.
  EXPECT_TRUE(eventually([&] { return srv.conn() != nullptr; }));

  const auto before = srv.server().tls_cert_fingerprint();
  auto next = identity::generate_self_signed_cert();
  ASSERT_TRUE(srv.server().rekey_tls(next.cert_der, next.key_der.view()));
  EXPECT_NE(srv.server().tls_cert_fingerprint(), before);
  const std::uint8_t junk[] = {1, 2, 3};
  EXPECT_EQ(srv.server().rekey_tls(next.cert_der, junk).error(),
            QvError(ErrorKind::Keystore, "invalid TLS private key DER: unknown or invalid key format"));

  const auto scratch = srv.server().scratch_dir();
  EXPECT_TRUE(std::filesystem::is_directory(scratch));
  struct stat st{};
  ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  srv.server().stop();
  EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_TRUE(open->closed_without_bytes());
}

TEST(DataServerNet, SweeperPrunesEveryInterval) {
  DataPlaneBounds b;
  b.sweep_interval = milliseconds(60'000);
  const std::uint64_t interval = sn_ms(b.sweep_interval);
  SnServer srv(b);
  const std::uint64_t start = srv.clock.mono_ms();
  // The first sweep ran at the start; the next waits one interval.
  ASSERT_TRUE(srv.clock.wait_for_sleeper(start + interval));
  srv.register_receive();
  srv.server().set_session_owner(srv.sid, "dev");
  SnFile file(srv.dir, "abcdefghij", 4);
  auto token = srv.server().prepare_file(srv.sid, srv.eph, file.meta);
  ASSERT_TRUE(token);
  ASSERT_TRUE(srv.server().upload_frames(srv.sid, file.meta.file_id, *token, 0,
                                         qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 0, 1)));
  const auto part = srv.server().scratch_dir() / fmt::format("{}.{}.part", srv.sid_hex, file.id());
  srv.server().end_session_keeping_partials(srv.sid);
  // A sweep just before the partial's age is up keeps it ...
  srv.clock.advance(kRetainedMaxAgeMs - 1);
  ASSERT_TRUE(srv.clock.wait_for_sleeper(start + kRetainedMaxAgeMs - 1 + interval));
  EXPECT_TRUE(std::filesystem::exists(part));
  // ... and the next one drops it.
  srv.clock.advance(interval);
  ASSERT_TRUE(srv.clock.wait_for_sleeper(start + kRetainedMaxAgeMs - 1 + 2 * interval));
  EXPECT_FALSE(std::filesystem::exists(part));
}

}  // namespace detail_server_lifecycle_net_test
}  // namespace qv::lan
