// Offers, nearby discovery, pairing, quick share and peer Wi-Fi.
import { call } from '../journal';
import { presentError } from '../errors';
import * as S from '../state/stores';
import { ActionError } from './errors';
import { pickPaths } from './send';
import { server, sp } from './common';
import { setVisible } from './settings';

export const nearbyActions = {
  async respondToOffer(offerId: string, accept: boolean, destDevice?: string) {
    await sp();
    await server(
      () => (accept && destDevice ? call('respond_transfer_offer_to_device', { offerId, accept, destDeviceId: destDevice }) : call('respond_transfer_offer', { offerId, accept })),
      'E-1804',
    );
    S.transfers.update((t) => ({ ...t, offers: t.offers.filter((o) => o.id !== offerId) }));
  },
  async pickFiles(): Promise<{ path: string; name: string; size: number }[]> {
    const paths = await pickPaths();
    const out: { path: string; name: string; size: number }[] = [];
    for (const path of paths) {
      try {
        const d: any = await call('read_file_meta', { localPath: path, blockSize: 0 });
        out.push({ path, name: String(d?.file_name ?? d?.name ?? path.split('/').pop()), size: Number(d?.size) || 0 });
      } catch {
        // an unreadable file is left out of the list
      }
    }
    return out;
  },
  setVisible,
  startNearbyDiscovery: () => call('start_nearby_discovery', {}),
  stopNearbyDiscovery: () => call('stop_nearby_discovery', {}),
  rescanNearby: () => call<number>('rescan_nearby', {}),
  getPairingQr: () => call<string>('get_pairing_qr', {}),
  beginPairing: (key: string) => (key.startsWith('ble:') ? call<string>('begin_pairing_over_ble', { deviceId: key.slice(4) }) : call<string>('begin_pairing', { deviceId: key })),
  beginPairingFromQr: (qrPayload: string) => call<string>('begin_pairing_from_qr', { qrPayload }),
  // The program compares the digits one a place, as it sent them.
  confirmPairingSas: (pairingId: string, sas: string) => call('confirm_pairing_sas', { pairingId, expectedSas: [...sas.replace(/\s+/g, '')] }),
  cancelPairing: (pairingId: string) => call('cancel_pairing', { pairingId }),
  async acceptNearbyIncoming(sessionId: string) {
    try {
      await call('accept_nearby_incoming', { sessionId });
    } catch (err) {
      const p = presentError(err);
      throw new ActionError(p.note, { cause: err, presented: p });
    }
  },
  rejectNearbyIncoming: (sessionId: string) => call('reject_incoming', { sessionId }),
  retryConnect: (deviceKey: string) => call('retry_connect', { deviceKey }),
  quickShareShow: () => call<any>('quick_share_show', {}),
  quickShareCancel: () => call('quick_share_cancel', {}),
  quickShareBeginFromScan: (payload: string) => call('quick_share_begin_from_scan', { payload }),
  quickShareBeginFromCode: (code: string) => call('quick_share_begin_from_code', { code }),
  // `sas`: the words as the prompt shows them, one space apart; the command takes the list.
  quickShareConfirmSas: (sas: string) => call('quick_share_confirm_sas', { expectedSas: sas.split(/\s+/).filter(Boolean) }),
  endQuickShare: () => call('end_quick_share', {}),
  async peerWifiCapabilities() {
    const c: any = await call('peer_wifi_capabilities', {}).catch(() => ({}));
    return { canHostAp: Boolean(c?.can_host_ap), canJoinAp: Boolean(c?.can_join_ap), joinNeedsPrompt: Boolean(c?.join_needs_prompt), hostKeepsSta: Boolean(c?.host_keeps_sta), joinKeepsSta: Boolean(c?.join_keeps_sta), awdl: Boolean(c?.awdl) };
  },
  respondPeerWifiConsent: (sessionId: string, accept: boolean) => call('respond_peer_wifi_consent', { sessionId, accept }),
  openWifiSettings: () => call('open_wifi_settings', {}),
  openBluetoothSettings: () => call('open_bluetooth_settings', {}),
  openGrantSettings: () => call('open_grant_settings', {}),
  async localPathOffers(deviceId: string) {
    try {
      const r: any = await call('local_path_offers', { deviceId });
      return { offers: Array.isArray(r?.offers) ? r.offers : [], peerAdjacent: Boolean(r?.peer_adjacent), blockedLocally: Boolean(r?.blocked_locally) };
    } catch {
      return { offers: [], peerAdjacent: false, blockedLocally: false };
    }
  },
};
