// The joiner's checks of a host's group credentials and the host's reading of
// the joiner's "lan-host" announcement: both read lines from the peer. Beyond
// not crashing, accepted credentials name an IP host address, carry a joiner
// address for static addressing and a token for platform-assigned addressing,
// and an accepted announcement writes back as itself. Seeds in
// corpus/peer_wifi_creds_fuzz/ (control lines).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/peer_wifi/host/lan_host_addr.h"
#include "core/services/peer_wifi/join/creds_checks.h"
#include "core/services/nearby/path_probe.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = qv::wires::decode_control_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  if (const auto* creds = std::get_if<qv::wires::PeerWifiCreds>(&*msg)) {
    for (bool sealed : {false, true}) {
      auto r = qv::peer_wifi::check_peer_wifi_creds(*creds, creds->session_id, sealed);
      if (!r) {
        QV_FUZZ_CHECK(r.error().kind == qv::peer_wifi::PeerWifiError::Kind::CredsUnusable);
        continue;
      }
      QV_FUZZ_CHECK(sealed);
      QV_FUZZ_CHECK(qv::peer_wifi::is_ip_text(r->host_ip));
      if (r->addressing == qv::platform::GroupAddressing::StaticJoinerIp) QV_FUZZ_CHECK(r->joiner_ip.has_value());
      if (r->addressing == qv::platform::GroupAddressing::PlatformAssigned) QV_FUZZ_CHECK(r->group_token.has_value());
      if (r->addressing == qv::platform::GroupAddressing::LinkLocal) {
        QV_FUZZ_CHECK(qv::peer_wifi::is_fe80_link_local(r->host_ip));
      }
    }
  }
  if (const auto* cands = std::get_if<qv::wires::Candidates>(&*msg)) {
    if (auto addr = qv::peer_wifi::first_lan_host_addr(cands->candidates)) {
      auto again = qv::nearby::parse_candidate_addr(addr->to_string());
      QV_FUZZ_CHECK(again.has_value());
      QV_FUZZ_CHECK(qv::ports::socket_addr_of(*again) == *addr);
    }
  }
  return 0;
}
