// The hub's messages, and two radio actors joined through a hub in this
// process over its Unix socket.
#include "ble/sim/hub/hub_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ble/actor/radio_handle.h"
#include "ble/sim/hub/hub_platform.h"
#include "ble/sim/hub/hub_wire.h"
#include "testing/eventually.h"
#include "testing/recording_ble_reports.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::ble::hub::detail_hub_test {

using qv::testing::eventually;
using Events = std::vector<std::string>;

TEST(HubWire, MessagesRoundTrip) {
  HubMessage full = hub_message(HubKind::Discovered);
  full.text = "peer";
  full.service = gatt::kControlService;
  full.characteristic = gatt::kTxCharacteristic;
  full.value = {1, 2, 3};
  full.flag = true;
  full.number = 0xfffffff0;
  full.number2 = 7;
  full.id = 1ull << 40;
  full.error = gatt::GattError{false, -3, "gone"};
  full.uuids = {gatt::kRxCharacteristic, gatt::kTagCharacteristic};
  full.service_data = {{gatt::kControlService, {9, 9}}};
  full.connectable = false;
  full.chars = {{gatt::kRxCharacteristic, 0x0C, 0x02}};
  for (const HubMessage& m : {hub_message(HubKind::ReadyToUpdate), full}) {
    auto frame = encode_hub_message(m);
    ASSERT_TRUE(frame);
    HubFrameReader reader;
    // Fed a byte at a time, the frame still comes out whole.
    for (std::uint8_t b : *frame) ASSERT_TRUE(reader.feed(crypto::ByteView(&b, 1)));
    auto got = reader.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, m);
    EXPECT_FALSE(reader.next());
  }
  HubMessage big = hub_message(HubKind::Write);
  big.value.assign(kMaxHubMessage, 0);
  auto refused = encode_hub_message(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "hub message over the bound: 70065 > 70000");
}

TEST(HubWire, BadFramesAreRefused) {
  auto good = *encode_hub_message(hub_message(HubKind::Scan));
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto f = good;
    f[at] = v;
    return f;
  };
  auto truncated = good;
  truncated.pop_back();
  truncated[3] = static_cast<std::uint8_t>(truncated[3] - 1);
  auto trailing = good;
  trailing.push_back(0);
  trailing[3] = static_cast<std::uint8_t>(trailing[3] + 1);
  const std::vector<std::pair<gatt::Bytes, std::string>> cases{
      {with(4, 2), "hub message of version 2, expected 1"},
      {with(5, 40), "unknown hub message kind 40"},
      {gatt::Bytes{0, 1, 0x11, 0x71}, "hub message over the bound: 70001 > 70000"},
      {truncated, "hub message truncated"},
      {trailing, "hub message has 1 trailing bytes"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    HubFrameReader reader;
    auto s = reader.feed(crypto::ByteView(bytes));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, text);
    EXPECT_FALSE(reader.feed(crypto::ByteView(good))) << "a failed stream takes nothing more";
  }
}

// A hub and two radio actors on one io_context run by a thread of its own.
struct HubAir {
  explicit HubAir(const WaitClock& clock = system_wait_clock(), HubConfig config = {}) {
    auto h = HubServer::start(io.get_executor(), dir.path() / "hub.sock", clock, config);
    EXPECT_TRUE(h) << (h ? "" : h.error().text);
    hub = *h;
    thread = std::thread([this] { io.run(); });
    a = join("A", ra);
    b = join("B", rb);
  }
  ~HubAir() {
    hub->stop();
    work.reset();
    io.stop();
    thread.join();
  }
  struct Joined {
    std::shared_ptr<HubGattPlatform> platform;
    std::shared_ptr<actor::RadioHandle> radio;
  };
  Joined join(const std::string& address, const std::shared_ptr<testing::RecordingBleReports>& reports) {
    auto p = HubGattPlatform::join(dir.path() / "hub.sock", address);
    EXPECT_TRUE(p) << (p ? "" : p.error().text);
    actor::RadioOptions o;
    o.disable_adapter = false;
    o.console = [](std::string_view) {};
    return {*p, actor::RadioHandle::create(*p, io.get_executor(), system_wait_clock(), reports, o)};
  }
  // Waits until `reports` has recorded `event` (the records seen are kept).
  bool saw(testing::RecordingBleReports& reports, Events& seen, const std::string& event) {
    return eventually([&] {
      for (auto& e : reports.take()) seen.push_back(std::move(e));
      return std::find(seen.begin(), seen.end(), event) != seen.end();
    });
  }
  // B advertises, A hears it, dials, and its first frame makes B serve it.
  void link() {
    (void)b.radio->start_advertising({0x02, 1, 2, 3, 4, 5, 6, 7, 8});
    (void)a.radio->start_scan();
    ASSERT_TRUE(saw(*ra, seen_a, "sighting B 020102030405060708 -50"));
    (void)a.radio->connect("B");
    ASSERT_TRUE(saw(*ra, seen_a, "up B B central 185"));
    (void)a.radio->send("B", {'h', 'i'});
    ASSERT_TRUE(saw(*rb, seen_b, "up A A peripheral 185"));
    ASSERT_TRUE(saw(*rb, seen_b, "frame A hi"));
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<HubServer> hub;
  std::thread thread;
  std::shared_ptr<testing::RecordingBleReports> ra = std::make_shared<testing::RecordingBleReports>();
  std::shared_ptr<testing::RecordingBleReports> rb = std::make_shared<testing::RecordingBleReports>();
  Joined a, b;
  Events seen_a, seen_b;
};

TEST(BleHub, TwoProgramsLinkAndCarryFramesBothWays) {
  HubAir air;
  air.link();
  EXPECT_EQ(air.hub->joined(), 2u);
  (void)air.b.radio->send("A", {'y', 'o'});
  EXPECT_TRUE(air.saw(*air.ra, air.seen_a, "frame B yo"));
}

TEST(BleHub, AProgramThatLeavesEndsItsLinksOnTheOtherSideAtOnce) {
  HubAir air;
  air.link();
  air.a.platform->leave();
  EXPECT_TRUE(air.saw(*air.rb, air.seen_b, "lost A"));
  EXPECT_TRUE(air.saw(*air.ra, air.seen_a, "lost B")) << "the program that lost its hub reports its links lost";
  EXPECT_TRUE(eventually([&] { return air.hub->joined() == 1u; }));
}

// A raw connection to the hub; -1 when it cannot be made.
int hub_connect(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw connection to the hub that sends `bytes`; true once the hub closed it.
bool hub_closes_after(const std::filesystem::path& socket, const gatt::Bytes& bytes) {
  const int fd = hub_connect(socket);
  if (fd < 0) return false;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
  pollfd p{fd, POLLIN, 0};
  char c;
  const bool eof = ::poll(&p, 1, 10'000) == 1 && ::read(fd, &c, 1) == 0;
  ::close(fd);
  return eof;
}

TEST(BleHub, AMessageOverTheBoundOrOfAnotherVersionClosesThatProgramAlone) {
  HubAir air;
  air.link();
  HubMessage hello = hub_message(HubKind::Hello);
  hello.text = "C";
  auto frame = *encode_hub_message(hello);
  auto other_version = frame;
  other_version[4] = 9;
  EXPECT_TRUE(hub_closes_after(air.dir.path() / "hub.sock", other_version));
  EXPECT_TRUE(hub_closes_after(air.dir.path() / "hub.sock", gatt::Bytes{0, 2, 0, 0}));
  // The programs already joined go on.
  (void)air.a.radio->send("B", {'o', 'k'});
  EXPECT_TRUE(air.saw(*air.rb, air.seen_b, "frame A ok"));
  EXPECT_EQ(air.hub->joined(), 2u);
}

std::size_t count_of(const Events& seen, const std::string& event) {
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), event));
}

// A pick needs a sighting under 30 s old: a device that goes on advertising
// is heard again at the advertiser's interval for as long as it does, and a
// scan started again (a rescan) hears it at once and keeps one repeat.
TEST(BleHub, AnAdvertiserIsHeardAgainAtItsIntervalForAsLongAsItAdvertises) {
  testing::SteppedClock clock;
  HubAir air(clock);
  const std::string sighting = "sighting B 020102030405060708 -50";
  (void)air.b.radio->start_advertising({0x02, 1, 2, 3, 4, 5, 6, 7, 8});
  (void)air.a.radio->start_scan();
  ASSERT_TRUE(air.saw(*air.ra, air.seen_a, sighting));
  const std::size_t first = count_of(air.seen_a, sighting);
  auto step = [&] {
    if (!clock.wait_for_sleeper(clock.mono_ms() + kHubAdvertIntervalMs)) return false;
    clock.advance(kHubAdvertIntervalMs);
    return true;
  };
  constexpr std::size_t kSteps = 31'000 / kHubAdvertIntervalMs;
  for (std::size_t i = 0; i < kSteps; ++i) ASSERT_TRUE(step()) << "the advert stopped repeating after " << i << " steps";
  EXPECT_TRUE(eventually([&] {
    for (auto& e : air.ra->take()) air.seen_a.push_back(std::move(e));
    return count_of(air.seen_a, sighting) == first + kSteps;
  })) << count_of(air.seen_a, sighting);

  (void)air.a.radio->stop_scan();
  (void)air.a.radio->start_scan();
  const std::size_t before_rescan = count_of(air.seen_a, sighting);
  EXPECT_TRUE(eventually([&] {
    for (auto& e : air.ra->take()) air.seen_a.push_back(std::move(e));
    return count_of(air.seen_a, sighting) == before_rescan + 1;
  }));
  ASSERT_TRUE(step());
  EXPECT_TRUE(eventually([&] {
    for (auto& e : air.ra->take()) air.seen_a.push_back(std::move(e));
    return count_of(air.seen_a, sighting) >= before_rescan + 2;
  }));
  EXPECT_EQ(count_of(air.seen_a, sighting), before_rescan + 2) << "one repeat loop, not one per scan started";
}

// Writes all of `bytes`; false once the other end is gone.
bool hub_send_all(int fd, const gatt::Bytes& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// A program that floods the hub with scans and never reads what they bring
// is closed once its unread messages pass the bound; the others go on.
TEST(BleHub, AProgramThatLeavesTooMuchUnreadIsClosedAlone) {
  HubConfig config;
  config.program_queue_bound = 64 << 10;
  HubAir air(system_wait_clock(), config);
  air.link();
  const int fd = hub_connect(air.dir.path() / "hub.sock");
  ASSERT_GE(fd, 0);
  HubMessage hello = hub_message(HubKind::Hello);
  hello.text = "C";
  ASSERT_TRUE(hub_send_all(fd, *encode_hub_message(hello)));
  ASSERT_TRUE(eventually([&] { return air.hub->joined() == 3u; }));
  // Each scan brings B's advert back: far more, in all, than the socket's
  // buffers and the bound hold together.
  gatt::Bytes burst;
  const auto scan = *encode_hub_message(hub_message(HubKind::Scan));
  const auto stop = *encode_hub_message(hub_message(HubKind::StopScan));
  for (int i = 0; i < 2000; ++i) {
    burst.insert(burst.end(), scan.begin(), scan.end());
    burst.insert(burst.end(), stop.begin(), stop.end());
  }
  for (int round = 0; round < 100 && air.hub->joined() == 3u; ++round) {
    if (!hub_send_all(fd, burst)) break;
  }
  EXPECT_TRUE(eventually([&] { return air.hub->joined() == 2u; })) << "the flooding program is closed";
  ::close(fd);
  (void)air.a.radio->send("B", {'o', 'k'});
  EXPECT_TRUE(air.saw(*air.rb, air.seen_b, "frame A ok"));
  (void)air.b.radio->send("A", {'y', 'o'});
  EXPECT_TRUE(air.saw(*air.ra, air.seen_a, "frame B yo"));
}

}  // namespace qv::ble::hub::detail_hub_test
