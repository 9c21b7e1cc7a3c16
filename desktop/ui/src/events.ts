// The event fan-out: screens subscribe with a callback; the first subscription
// attaches the program listeners, and each program event becomes one typed
// client event delivered to every subscriber in subscription order.
import { call, journalDebug, listen } from './journal';
import { normaliseBlockedReason, normaliseBlockedSide, userMessage } from './errors';

export type ClientEvent = { type: string; [k: string]: unknown };
type Subscriber = (e: ClientEvent) => void;

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function filesOf(v: unknown): { fileId: string; name: string; size: number }[] {
  return Array.isArray(v) ? v.map((f: any) => ({ fileId: str(f?.fileId), name: str(f?.name), size: num(f?.size) })) : [];
}

const rememberedInvites = new Set<string>();

type Mapper = (p: any) => ClientEvent | undefined;

const mappers: Record<string, Mapper> = {
  onPeerTransferPhase: (p) => ({ type: 'peer-transfer-phase', peer: str(p?.peer_device_id), phase: str(p?.phase), generation: num(p?.generation) }),
  onPeerLinkState: (p) => ({ type: 'peer-link-state', peer: str(p?.peer_device_id), lane: str(p?.lane), phase: str(p?.phase), generation: num(p?.generation) }),
  // The program sends the six digits one a place; the card shows them as one text.
  onPairingSasReady: (p) => ({ type: 'pairing-sas', pairingId: str(p?.pairing_id), deviceId: str(p?.device_id), sas: Array.isArray(p?.sas) ? p.sas.map(str).join('') : str(p?.sas) }),
  onPairingWaiting: (p) => ({ type: 'pairing-waiting', pairingId: str(p?.pairing_id), deviceId: str(p?.device_id) }),
  onPairingVerified: (p) => ({ type: 'pairing-verified', pairingId: str(p?.pairing_id), deviceId: str(p?.device_id) }),
  onPairingFailed: (p) => ({ type: 'pairing-failed', pairingId: str(p?.pairing_id), error: userMessage({ code: 'Internal', message: str(p?.reason) }) }),
  onIncomingNearbySession: (p) => {
    const files = filesOf(p?.files);
    const s = p?.session ?? {};
    return {
      type: 'nearby-incoming',
      sessionId: str(s.sessionId),
      peerName: str(s.sender_name) || 'Nearby device',
      fingerprint: str(s.sender_tls_cert_fp),
      friendAccountId: str(s.friend_account_id),
      friendHandle: str(s.friend_handle),
      friendUsername: str(s.friend_username),
      totalBytes: files.reduce((a, f) => a + f.size, 0),
      files,
    };
  },
  onNearbyDiscoveryStopped: (p) => ({ type: 'nearby-scan-stopped', reason: userMessage({ code: 'Internal', message: str(p?.reason) }) }),
  onEnrollmentInvite: (p) => {
    rememberedInvites.add(str(p?.enrollId));
    return { type: 'enrollment-invite', enrollId: str(p?.enrollId), offererName: str(p?.offererName), offererAccountId: str(p?.offererAccountId) };
  },
  onEnrollmentFailed: (p) => withdrawn(p),
  onEnrollmentAborted: (p) => withdrawn(p),
  onNearbyFriendAsk: (p) => ({ type: 'nearby-friend-ask', deviceId: str(p?.device_id), handle: str(p?.handle) }),
  onNearbyFriendAnswer: (p) => {
    const o = str(p?.outcome);
    return { type: 'nearby-friend-answer', deviceId: str(p?.device_id), outcome: ['friends', 'declined', 'no-account', 'failed'].includes(o) ? o : 'failed' };
  },
  onEnrollOfferSeen: (p) => ({ type: 'enroll-offer-seen', enrollId: str(p?.enrollId), name: str(p?.enrolledDisplayName), address: str(p?.enrolledDeviceAddress) }),
  onShareLink: (p) => ({ type: 'deep-link', shareId: str(p?.share_id) }),
  onShareUploadProgress: (p) => ({ type: 'share-upload', shareId: str(p?.share_id), sentBytes: num(p?.sent_bytes), totalBytes: num(p?.total_bytes) }),
  onPathDropped: (p) => ({ type: 'path-dropped', sessionId: str(p?.sessionId), fileId: str(p?.fileId) }),
  onPathRestored: (p) => ({ type: 'path-restored', sessionId: str(p?.sessionId), fileId: str(p?.fileId), resumedAt: num(p?.resumed_at_offset) }),
  onBytesSent: (p) => ({ type: 'bytes-sent', sessionId: str(p?.sessionId), fileId: str(p?.fileId), bytesSent: num(p?.bytes_sent) }),
  onTransferBlocked: (p) => ({ type: 'transfer-blocked', sessionId: str(p?.sessionId), reason: normaliseBlockedReason(p?.reason), side: normaliseBlockedSide(p?.side) }),
  onTransferResumed: (p) => ({ type: 'transfer-resumed', sessionId: str(p?.sessionId), offset: num(p?.offset) }),
  onTransferCancelled: (p) => ({ type: 'transfer-cancelled', sessionId: str(p?.sessionId), by: p?.by === 'peer' ? 'peer' : 'local' }),
  onGuidedStep: (p) => (p && typeof p.sessionId === 'string' && typeof p.action === 'string' ? { type: 'guided-step', sessionId: p.sessionId, step: p } : undefined),
  onTransferFallbackAvailable: (p) => ({ type: 'transfer-fallback', offerId: str(p?.offer_id), sessionId: str(p?.session_id), peerAccount: str(p?.peer_account) }),
  onPeerWifiLinkState: (p) => ({ type: 'peer-wifi-link', state: str(p?.state), localIp: str(p?.local_ip), reason: str(p?.reason) }),
  onPeerWifiCapabilitiesChanged: () => ({ type: 'peer-wifi-capabilities' }),
  onPeerWifiConsentRequest: (p) => ({ type: 'peer-wifi-consent', sessionId: str(p?.session_id), peer: str(p?.peer_device_id) }),
  onQuickShareArmed: (p) => ({ type: 'quick-share-armed', payload: str(p?.payload), numericCode: str(p?.numericCode), expiresAtMs: num(p?.expiresAtMs) }),
  onQuickShareDisarmed: (p) => ({ type: 'quick-share-disarmed', reason: str(p?.reason) }),
  onQuickShareLaneDown: (p) => (p?.lane === 'lan' || p?.lane === 'ble' ? { type: 'quick-share-lane-down', lane: p.lane } : undefined),
  onQuickShareEstablished: (p) => ({ type: 'quick-share-established', peer: str(p?.peer_device_id) }),
  // The core sends the six words as a list; the prompt keeps them as one line.
  onQuickShareSasReady: (p) => ({ type: 'quick-share-sas-ready', sas: Array.isArray(p?.sas) ? p.sas.map(String).join(' ') : str(p?.sas) }),
  onQuickShareFailed: (p) => ({ type: 'quick-share-failed', windowId: str(p?.window_id), reason: str(p?.reason), error: userMessage(p?.error ?? { code: 'Internal', message: str(p?.reason) }) }),
  onQuickShareDone: (p) => ({ type: 'quick-share-done', peer: str(p?.peer_device_id), fileCount: num(p?.file_count) }),
  onQuickShareSessionEnded: (p) => ({ type: 'quick-share-session-ended', peer: str(p?.peer_device_id), peerName: str(p?.peer_name), reason: str(p?.reason) }),
  onQuickShareIncoming: (p) => {
    const files = filesOf(p?.files);
    const s = p?.session ?? {};
    return {
      type: 'quick-share-incoming',
      sessionId: str(s.sessionId),
      peerName: str(s.sender_name) || 'Nearby device',
      senderDevice: str(s.sender_device_id),
      totalBytes: files.reduce((a, f) => a + f.size, 0),
      files,
    };
  },
};

function withdrawn(p: any): ClientEvent | undefined {
  const id = str(p?.enrollId);
  if (!rememberedInvites.has(id)) return undefined;
  rememberedInvites.delete(id);
  return { type: 'enrollment-invite-withdrawn', enrollId: id };
}

const subscribers: Subscriber[] = [];
const kept = new Map<string, ClientEvent>();
let attached: Promise<void> | undefined;

function keyOf(e: ClientEvent): string | undefined {
  if (e.type === 'peer-transfer-phase') return `phase|${e.peer}`;
  if (e.type === 'peer-link-state') return `link|${e.lane}|${e.peer}`;
  return undefined;
}

function deliver(e: ClientEvent): void {
  const key = keyOf(e);
  if (key) {
    const prev = kept.get(key);
    if (prev && (e.generation as number) <= (prev.generation as number)) return;
    kept.set(key, e);
  }
  for (const fn of [...subscribers]) {
    try {
      fn(e);
    } catch (err) {
      console.error('[newui-backend] subscriber failed:', err);
    }
  }
}

async function attach(): Promise<void> {
  let peerListeners = 0;
  await Promise.all(
    Object.entries(mappers).map(async ([name, map]) => {
      try {
        await listen(name, (payload) => {
          const e = map(payload);
          if (e) deliver(e);
        });
        if (name === 'onPeerTransferPhase' || name === 'onPeerLinkState') peerListeners += 1;
      } catch (err) {
        console.warn('[newui-backend] subscribeEvents listen failed (non-fatal):', err);
      }
    }),
  );
  if (peerListeners === 2) await call('register_peer_phase_listener', {}).catch(() => {});
}

export function subscribeEvents(fn: Subscriber): () => void {
  subscribers.push(fn);
  journalDebug('ui', `subscribeEvents +1 live=${subscribers.length}`);
  attached ??= attach();
  for (const e of kept.values()) {
    try {
      fn(e);
    } catch (err) {
      console.error('[newui-backend] subscriber failed:', err);
    }
  }
  return () => {
    const i = subscribers.indexOf(fn);
    if (i >= 0) subscribers.splice(i, 1);
    journalDebug('ui', `subscribeEvents -1 live=${subscribers.length}`);
  };
}

// Resolves once the program listeners are attached.
export function eventsAttached(): Promise<void> {
  return attached ?? Promise.resolve();
}
