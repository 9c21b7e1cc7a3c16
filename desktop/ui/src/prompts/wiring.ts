// Client events that raise prompts or feed the per-transfer state the screens
// show (guided steps, peer phases), kept in stores.
import { subscribeEvents } from '../events';
import * as S from '../state/stores';

export const MAX_NEARBY_WAITING = 20;

const LANES = ['lan-direct', 'peer-wifi', 'server-p2p'];
const STEP_ACTIONS = ['enable', 'host', 'join', 'switch-to', 'retry', 'decline', 'confirm', 'consent-internet'];

export function parseGuidedStep(p: any): any | undefined {
  if (!p || !LANES.includes(p.lane) || !STEP_ACTIONS.includes(p.action)) return undefined;
  const sum = p.summary;
  const okNum = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0;
  return {
    lane: p.lane,
    action: p.action,
    mechanism: ['auto', 'system-prompt', 'deep-link', 'unassisted'].includes(p.mechanism) ? p.mechanism : 'unassisted',
    grant: p.grant ?? null,
    reason: p.reason === 'radio-off' || p.reason === 'permission-missing' ? p.reason : null,
    peerName: typeof p.peerName === 'string' ? p.peerName : '',
    peerAnswer: p.peerAnswer ?? null,
    alternatives: Array.isArray(p.alternatives) ? p.alternatives.filter((l: string) => LANES.includes(l)) : [],
    internetWhy: p.internetWhy ?? null,
    summary: sum && okNum(sum.fileCount) && okNum(sum.totalBytes) ? { fileCount: sum.fileCount, totalBytes: sum.totalBytes, firstName: String(sum.firstName ?? '') } : null,
  };
}

const clearSteps = (sessionId: string) =>
  S.guidedSteps.update((g) => {
    if (!g[sessionId]) return g;
    const next = { ...g };
    delete next[sessionId];
    return next;
  });

const setPrompt = (patch: Partial<ReturnType<typeof S.prompts.get>>) => S.prompts.update((p) => ({ ...p, ...patch }));

let started = false;
export function startPromptWiring(isMain: boolean): void {
  if (started) return;
  started = true;
  subscribeEvents((e: any) => {
    switch (e.type) {
      case 'nearby-incoming':
      case 'quick-share-incoming':
        if (!isMain) return;
        S.nearbyRequests.update((q) => {
          if (q.waiting.some((w) => w.sessionId === e.sessionId)) return q;
          const waiting = [
            ...q.waiting,
            { sessionId: e.sessionId, peerName: e.peerName, fingerprint: e.fingerprint ?? e.senderDevice ?? '', totalBytes: e.totalBytes, files: e.files, quickShare: e.type === 'quick-share-incoming', friendHandle: e.friendHandle ?? '', error: '', remedy: '' },
          ];
          const over = Math.max(0, waiting.length - MAX_NEARBY_WAITING);
          return { waiting: waiting.slice(over), droppedCount: q.droppedCount + over };
        });
        return;
      case 'pairing-sas':
        S.pairings.update((list) => {
          const card = { pairingId: e.pairingId, deviceId: e.deviceId, stage: 'compare' as const, sas: e.sas, error: '' };
          return [...list.filter((c) => c.pairingId !== e.pairingId), card];
        });
        return;
      case 'pairing-waiting':
        S.pairings.update((list) => list.map((c) => (c.pairingId === e.pairingId ? { ...c, stage: 'waiting' } : c)));
        return;
      case 'pairing-verified':
        S.pairings.update((list) => list.filter((c) => c.pairingId !== e.pairingId));
        return;
      case 'pairing-failed':
        S.pairings.update((list) => {
          const has = list.some((c) => c.pairingId === e.pairingId);
          const failed = { pairingId: e.pairingId, deviceId: '', stage: 'failed' as const, sas: '', error: e.error };
          return has ? list.map((c) => (c.pairingId === e.pairingId ? { ...c, stage: 'failed', error: e.error } : c)) : [...list, failed];
        });
        return;
      case 'peer-transfer-phase':
        S.peerPhases.update((p) => ({ ...p, [e.peer]: e.phase }));
        return;
      case 'guided-step': {
        const step = parseGuidedStep(e.step);
        if (!step) return;
        S.guidedSteps.update((g) => ({ ...g, [e.sessionId]: [...(g[e.sessionId] ?? []).filter((s: any) => s.lane !== step.lane || s.action !== step.action), step] }));
        return;
      }
      case 'transfer-resumed':
      case 'transfer-cancelled':
        clearSteps(e.sessionId);
        return;
      case 'peer-wifi-consent':
        if (isMain) setPrompt({ wifiConsent: e });
        return;
      case 'transfer-fallback':
        if (isMain) setPrompt({ fallback: e });
        return;
      case 'enrollment-invite':
        if (isMain) setPrompt({ invite: e });
        return;
      case 'enrollment-invite-withdrawn':
        S.prompts.update((p) => (p.invite?.enrollId === e.enrollId ? { ...p, invite: null } : p));
        return;
      case 'nearby-friend-ask':
        setPrompt({ friendAsk: e });
        return;
      case 'quick-share-sas-ready':
        if (isMain) setPrompt({ quickSas: e.sas });
        return;
      case 'deep-link':
        if (isMain) setPrompt({ deepLink: e.shareId });
        return;
      default:
        return;
    }
  });
}
