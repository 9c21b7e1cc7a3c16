// A proven LAN line that reaches the receiver before its session's mirror
// (a paired sender proves its path before its hello) waits for that mirror
// when its exchange expects it; one the session never takes is let go, and
// at most four wait.
#include <gtest/gtest.h>

#include "core/services/sessions/receiver/receive_mirrors.h"
#include "testing/fake_control_transport.h"

namespace qv::sessions {
namespace detail_receive_mirrors_test {

ports::SessionId sid_of(std::uint8_t b) {
  ports::SessionId s{};
  s.fill(b);
  return s;
}

std::shared_ptr<ports::ControlTransport> lan_line() {
  return std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.lan = true});
}

std::shared_ptr<nearby::ControlMirror> ble_mirror() {
  auto ble = std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.ble = true});
  return std::make_shared<nearby::ControlMirror>(ble, nearby::WireKind::Ble);
}

TEST(ReceiveMirrors, ALineProvenBeforeItsSessionWaitsForTheSessionsMirror) {
  struct Case {
    const char* name;
    std::function<void(ReceiveMirrors&)> between;  // after the park, before the mirror
    std::size_t wires;                             // the mirror's, once registered
  };
  const std::vector<Case> cases = {
      {"adopted when the session registers", nullptr, 2},
      {"let go when its exchange ended first", [](ReceiveMirrors& m) { m.drop_parked(sid_of(1)); }, 1},
      {"another session's end leaves it", [](ReceiveMirrors& m) { m.drop_parked(sid_of(2)); }, 2},
      {"pushed out by four newer ones",
       [](ReceiveMirrors& m) {
         for (std::uint8_t b = 2; b <= 5; ++b) (void)m.admit_lan(sid_of(b), lan_line());
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveMirrors mirrors;
    for (std::uint8_t b = 1; b <= 5; ++b) mirrors.expect_line(sid_of(b));
    EXPECT_FALSE(mirrors.admit_lan(sid_of(1), lan_line()));
    if (c.between) c.between(mirrors);
    EXPECT_LE(mirrors.parked(), ReceiveMirrors::kMaxParked);
    auto mirror = ble_mirror();
    std::size_t sealed = 0;
    mirrors.register_mirror(sid_of(1), mirror, [&](std::shared_ptr<ports::ControlTransport> line) {
      ++sealed;
      return line;
    });
    EXPECT_EQ(mirror->wire_count(), c.wires);
    EXPECT_EQ(sealed, c.wires - 1);  // an adopted line goes under the session's seal first
    if (c.wires == 2) EXPECT_EQ(mirror->wires()[1].kind, nearby::WireKind::Lan);
  }
}

TEST(ReceiveMirrors, ALineForALiveMirrorJoinsAtOnceAndOneForAnEndedOrUnexpectedSessionIsNotKept) {
  ReceiveMirrors mirrors;
  auto mirror = ble_mirror();
  mirrors.register_mirror(sid_of(1), mirror);
  EXPECT_TRUE(mirrors.admit_lan(sid_of(1), lan_line()));
  EXPECT_EQ(mirror->wire_count(), 2u);
  mirror.reset();
  EXPECT_FALSE(mirrors.admit_lan(sid_of(1), lan_line()));
  // Nor one that no exchange expects.
  EXPECT_FALSE(mirrors.admit_lan(sid_of(2), lan_line()));
  EXPECT_EQ(mirrors.parked(), 0u);
}

}  // namespace detail_receive_mirrors_test
}  // namespace qv::sessions
