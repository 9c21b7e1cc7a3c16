// Adding a device to an account: one flow at a time; each start bumps the run
// number, and answers or events of an older run change nothing.
import { call, listen } from '../journal';
import { presentError } from '../errors';
import { postAccountStart, resetLocalState } from '../state/boot';
import { connection, refreshAccount } from '../state/refresh';
import * as S from '../state/stores';
import { ActionError } from './errors';

type Role = 'offer' | 'join' | 'switch';

const flow = { run: 0, role: 'offer' as Role, enrollId: '', ble: false, attached: false };

function set(run: number, patch: Partial<S.EnrollmentState>): void {
  if (run !== flow.run) return;
  S.enrollment.update((e) => ({ ...e, ...patch }));
}

function attach(): void {
  if (flow.attached) return;
  flow.attached = true;
  const failed = (p: any) => {
    const id = String(p?.enrollId ?? '');
    if (flow.enrollId && id && id !== flow.enrollId) return;
    if (S.enrollment.get().phase === 'idle') return;
    set(flow.run, { phase: 'failed', error: presentError({ code: 'Internal', message: String(p?.error ?? p?.reason ?? '') }).note });
  };
  void listen('onSasReady', (p) => {
    const id = String(p?.enrollId ?? '');
    if (flow.enrollId && id && id !== flow.enrollId) return;
    if (!flow.enrollId) flow.enrollId = id;
    if (S.enrollment.get().phase === 'idle') return;
    const sas = Array.isArray(p?.sas) ? p.sas.map(String) : String(p?.sas ?? '').split(/\s+/).filter(Boolean);
    set(flow.run, { phase: 'sas', sas });
  });
  void listen('onEnrollmentCompleted', async () => {
    const run = flow.run;
    if (S.enrollment.get().phase === 'idle') return;
    S.account.update((a) => ({ ...a, hasAccount: true }));
    set(run, { phase: 'done' });
    if (flow.role === 'join') {
      await postAccountStart();
      await refreshAccount();
    } else if (flow.role === 'switch') {
      connection.connected = false;
      await resetLocalState();
      await postAccountStart();
    }
  });
  void listen('onEnrollmentFailed', failed);
  void listen('onEnrollmentAborted', failed);
}

async function start<T>(role: Role, phase: S.EnrollmentState['phase'], ble: boolean, first: () => Promise<T>): Promise<{ run: number; value: T }> {
  attach();
  flow.run += 1;
  flow.role = role;
  flow.enrollId = '';
  flow.ble = ble;
  const run = flow.run;
  S.enrollment.set({ ...S.emptyEnrollment(), phase, ble });
  try {
    return { run, value: await first() };
  } catch (err) {
    set(run, { phase: 'failed', error: presentError(err).note });
    throw err;
  }
}

export const enrollmentActions = {
  async startEnrollmentOffer(): Promise<string> {
    const { run, value } = await start('offer', 'offering', false, () => call<string>('start_enrollment_offer', {}));
    if (run === flow.run) flow.enrollId = String(value ?? '');
    const [qr, code] = await Promise.all([call<string>('enrollment_offer_qr', {}), call<string>('enrollment_offer_code', {})]);
    set(run, { qr: String(qr ?? ''), code: String(code ?? '') });
    return String(qr ?? '');
  },
  async startEnrollmentOfferBle(): Promise<string> {
    const { run, value } = await start('offer', 'offering', true, () => call<string>('start_enrollment_offer_ble', {}));
    const qr = String(value ?? '');
    const m = /^qv-enroll:\/\/v1\/([^/?#]+)/.exec(qr);
    if (run === flow.run) flow.enrollId = m ? m[1] : '';
    set(run, { qr });
    return qr;
  },
  async joinFromEnrollmentQr(uri: string): Promise<void> {
    const { run, value } = await start('join', 'joining', false, () => call('begin_enrollment_from_qr', { qrUri: uri }));
    if (run === flow.run && typeof value === 'string' && value) flow.enrollId = value;
  },
  async joinFromEnrollmentCode(code: string, enrollId = ''): Promise<void> {
    const { run, value } = await start('join', 'joining', false, () => call('begin_enrollment_from_code', { numericCode: code, enrollId }));
    if (run === flow.run && typeof value === 'string' && value) flow.enrollId = value;
  },
  async joinEnrollmentOverBle(deviceId: string, uri?: string): Promise<void> {
    const { run, value } = await start('join', 'joining', true, () =>
      uri ? call('begin_enrollment_over_ble_qr', { deviceId, qrUri: uri }) : call('begin_enrollment_over_ble', { deviceId }),
    );
    if (run === flow.run && typeof value === 'string' && value) flow.enrollId = value;
  },
  inviteDeviceToAccount: (deviceKey: string) => call('invite_device_to_account', { deviceKey }),
  async respondEnrollmentInvite(enrollId: string, accept: boolean): Promise<void> {
    if (!accept) {
      await call('decline_enrollment_invite', { enrollId });
      return;
    }
    await start('join', 'joining', false, () => call('accept_enrollment_invite', { enrollId }));
    flow.enrollId = enrollId;
  },
  async enrollmentInviteInfo(enrollId: string): Promise<{ replacesAccount: boolean; currentHandle: string | null; isLastDevice: boolean } | null> {
    try {
      const r: any = await call('enrollment_invite_info', { enrollId });
      return { replacesAccount: Boolean(r?.replaces_account), currentHandle: r?.current_handle ?? null, isLastDevice: Boolean(r?.is_last_device) };
    } catch {
      return null;
    }
  },
  async acceptEnrollmentInviteReplacingAccount(enrollId: string): Promise<void> {
    const a = S.account.get();
    const role: Role = a.hasAccount || a.unfinished ? 'switch' : 'join';
    await start(role, 'joining', false, () => call('accept_enrollment_invite_replacing_account', { enrollId }));
    flow.enrollId = enrollId;
  },
  async approveEnrollment(): Promise<void> {
    const e = S.enrollment.get();
    if (e.phase !== 'sas' || e.sas.length === 0) throw new ActionError('There is no SAS to approve.');
    if (flow.role !== 'offer' || !flow.enrollId) return;
    await call(flow.ble ? 'approve_joiner_ble' : 'approve_joiner', { enrollId: flow.enrollId, expectedSas: e.sas });
  },
  async cancelEnrollment(): Promise<void> {
    const role = flow.role;
    const ble = flow.ble;
    flow.run += 1;
    S.enrollment.set(S.emptyEnrollment());
    const cmd = role === 'offer' ? (ble ? 'stop_enrollment_offer_ble' : 'stop_enrollment_offer') : 'cancel_enrollment_join';
    await call(cmd, {}).catch((err) => console.warn('[newui-backend] cancel enrollment failed (non-fatal):', err));
  },
  startEnrollDiscovery: () => call('start_enroll_discovery', {}),
  stopEnrollDiscovery: () => call('stop_enroll_discovery', {}),
};
