// qv-peer wifi-link: one device of an account forming a direct Wi-Fi link
// with another device of the account, over the simulated veth platform, as a
// receive driver runs the link service. The anchor is a LAN control line the
// certificate key exchange opens and seals; both ends send their capability
// advert on it, then run the link service in mirror-image roles.
//
// Standard input takes qv-invoke's lines ({"id":N,"cmd":..,"args":{..}});
// "respond_peer_wifi_consent" {"session_id","accept"} is answered
// {"id":N,"ok":bool}; "wifi_link_again" releases the last attempt's group and
// starts another attempt on a fresh anchor (the formation state, declines and
// quarantine, carries over). Standard output carries the front end's events as
// qv-invoke writes them ("onPeerWifiConsentRequest", "onPeerWifiLinkState"),
// first {"event":"wifiLinkStarted","payload":{"stale_group_removed"}} (whether
// the start took down a group a killed run left up), a listening end then
// {"event":"wifiLinkListening","payload":null}, then
// for each attempt {"event":"wifiLinkFormed","payload":{"local_ip","peer_ip",
// "role","peer_lines"}} or {"event":"wifiLinkFailed","payload":{"error"}}
// followed by {"event":"wifiLinkDrained","payload":{"peer_lines"}} once the
// failed attempt ended its half of the line and read the peer's rest;
// "peer_lines" counts what the peer sent on the anchor after the adverts.
// A listener on a port of the system's choosing stands for the program's
// control port on the group (named in the host's credentials and the
// joiner's announcement): a held group asks after its peer there, every
// --wifi-liveness-ms (5 s by default), and reports the link down and
// releases it once the peer stops answering.
// With --awdl-medium the simulated AWDL platform and a bridge over it are
// there for the AWDL role. The group
// is held until standard input ends; then it is released and the verb exits
// (0 when the last attempt formed).
#pragma once

#include <memory>

#include "testing/qv-peer/peer_args.h"
#include "testing/qv-peer/peer_lines.h"

namespace qv::peer {

int run_wifi_link(const WifiLinkArgs& args, std::shared_ptr<LineWriter> lines);

}  // namespace qv::peer
