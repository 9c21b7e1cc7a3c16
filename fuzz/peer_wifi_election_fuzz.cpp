// The direct Wi-Fi election on arbitrary adverts (a peer's "peer-wifi-caps"
// line): beyond not crashing, it is symmetric. Both devices run it on the same
// inputs and must reach mirror-image roles, or both no link; a blocked answer
// always names what to switch on. The input is two control lines, one per
// device, separated by a newline; seeds in corpus/peer_wifi_election_fuzz/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/peer_wifi/election/peer_wifi_election.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

namespace {

std::optional<qv::wires::PeerWifiCapsAdv> advert(std::string_view line) {
  auto msg = qv::wires::decode_control_line(line);
  if (!msg) return std::nullopt;
  if (const auto* caps = std::get_if<qv::wires::PeerWifiCaps>(&*msg)) return caps->payload;
  return std::nullopt;
}

qv::peer_wifi::PeerWifiRole mirror(qv::peer_wifi::PeerWifiRole r) {
  using R = qv::peer_wifi::PeerWifiRole;
  return r == R::Host ? R::Join : r == R::Join ? R::Host : R::Awdl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto a = advert(in.substr(0, nl));
  auto b = advert(in.substr(nl + 1));
  if (!a || !b) return 0;
  const std::string_view id_a = "0123456789abcdef";
  const std::string_view id_b = "0123456789abcdeg";
  using Kind = qv::peer_wifi::PeerWifiElection::Kind;
  const auto ab = qv::peer_wifi::elect_peer_wifi(*a, *b, id_a, id_b);
  const auto ba = qv::peer_wifi::elect_peer_wifi(*b, *a, id_b, id_a);
  QV_FUZZ_CHECK((ab.kind == Kind::Elected) == (ba.kind == Kind::Elected));
  if (ab.kind == Kind::Elected) {
    QV_FUZZ_CHECK(ba.role == mirror(ab.role));
    QV_FUZZ_CHECK(ba.native_group == ab.native_group);
  }
  if (ab.kind == Kind::Blocked) QV_FUZZ_CHECK(!ab.needs.empty());
  return 0;
}
