// The device list the screens show, derived from five inputs: the unified rows,
// the account's roster, the friends, this device's id and the server's roster.
export type DeviceKind = 'own' | 'friend' | 'nearby' | 'friend-device';
export type Os = 'ios' | 'android' | 'macos' | 'windows' | 'linux';
export type Form = 'phone' | 'tablet' | 'laptop' | 'desktop' | 'tv' | 'watch' | 'generic';

export interface DeviceRow {
  key: string;
  kind: DeviceKind;
  account: string;
  handle: string;
  deviceId: string;
  name: string;
  mine: boolean;
  isSelf: boolean;
  online: boolean;
  status: string;
  os: Os;
  form: Form;
  lastActiveAt: number;
  pairedAt: number;
  paired: boolean;
  linkFailed: boolean;
  code: string;
  peerRadioHint: string;
  nearbyNow: boolean;
  needsUpdate: boolean;
  avatar: unknown;
}

export interface UnifiedRow {
  key: string;
  tier?: string;
  device_id?: string;
  display_name?: string;
  device_type?: string;
  os?: string;
  on_lan?: boolean;
  on_ble?: boolean;
  on_server?: boolean;
  link_state?: string;
  failed_reason?: string;
  paired?: boolean;
  ble_token?: string;
  friend_account_id?: string;
  peer_radio_hint?: string;
  peer_needs_update?: boolean;
  last_active_at?: number;
  paired_at?: number;
}

export interface RosterDevice {
  deviceKey?: string;
  deviceId: string;
  name?: string;
  deviceType?: string;
  deviceTypeHint?: string;
  os?: string;
  last_active_at?: number;
  enrolledAt?: number;
  avatar?: unknown;
  needsUpdate?: boolean;
  isSelf?: boolean;
}

export interface FriendSnap {
  account_id?: string;
  account?: string;
  handle?: string;
  local_name?: string;
  online?: boolean;
}

export interface ServerRosterRow {
  deviceId: string;
  revoked?: boolean;
}

export interface DeviceInputs {
  unified: UnifiedRow[];
  roster: RosterDevice[];
  friends: FriendSnap[];
  selfId: string;
  serverRoster: ServerRosterRow[] | null;
  now?: number;
}

const OSES: Os[] = ['ios', 'android', 'macos', 'windows', 'linux'];
const FORMS: Form[] = ['phone', 'tablet', 'laptop', 'desktop', 'tv', 'watch', 'generic'];

export function inferOs(given: string | undefined, name: string, type: string | undefined): Os {
  const g = (given ?? '').toLowerCase();
  if ((OSES as string[]).includes(g)) return g as Os;
  const n = name.toLowerCase();
  if (n.includes('iphone') || n.includes('ipad')) return 'ios';
  if (n.includes('mac') || n.includes('apple')) return 'macos';
  if (n.includes('windows') || /\bpc\b/.test(n)) return 'windows';
  if (['linux', 'ubuntu', 'fedora', 'debian'].some((w) => n.includes(w))) return 'linux';
  if ((type ?? '').toLowerCase().includes('desktop')) return 'windows';
  return 'android';
}

export function inferForm(given: string | undefined, name: string, type: string | undefined): Form {
  const g = (given ?? '').toLowerCase();
  if ((FORMS as string[]).includes(g) && g !== 'generic') return g as Form;
  const n = name.toLowerCase();
  const t = (type ?? '').toLowerCase();
  if (n.includes('ipad') || n.includes('tab')) return 'tablet';
  if (n.includes('book') || n.includes('laptop')) return 'laptop';
  if (t === 'desktop') return 'desktop';
  if (t === 'mobile' || t === 'phone') return 'phone';
  return 'generic';
}

const lastSeen = (at: number, now: number): string => {
  if (!at) return 'Last seen a while ago';
  const s = Math.max(0, Math.round((now - at) / 1000));
  if (s < 60) return 'Last seen just now';
  if (s < 3600) return `Last seen ${Math.floor(s / 60)} min ago`;
  if (s < 86_400) return `Last seen ${Math.floor(s / 3600)} h ago`;
  return `Last seen ${Math.floor(s / 86_400)} d ago`;
};

const online = (u: UnifiedRow) => Boolean(u.on_lan || u.on_ble || u.on_server);
const friendAccount = (f: FriendSnap) => f.account_id ?? f.account ?? '';
const ms = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? (v < 1e12 ? v * 1000 : v) : 0);

function blank(key: string): DeviceRow {
  return {
    key, kind: 'nearby', account: '', handle: '', deviceId: '', name: '', mine: false, isSelf: false, online: false,
    status: 'Offline', os: 'android', form: 'generic', lastActiveAt: 0, pairedAt: 0, paired: false, linkFailed: false,
    code: '', peerRadioHint: '', nearbyNow: false, needsUpdate: false, avatar: null,
  };
}

function friendName(f: FriendSnap | undefined, account: string): string {
  return f?.local_name || f?.handle || `${account.slice(0, 8)}…`;
}

function personRow(key: string, deviceId: string, account: string, f: FriendSnap | undefined): DeviceRow {
  const row = blank(key);
  row.kind = 'friend';
  row.account = account;
  row.deviceId = deviceId;
  row.handle = f?.handle ? `@${f.handle}` : '';
  row.name = friendName(f, account);
  row.online = Boolean(f?.online);
  row.status = row.online ? 'Online' : 'Offline';
  row.form = inferForm(undefined, row.name, undefined);
  row.os = inferOs(undefined, row.name, undefined);
  return row;
}

function unifiedRow(u: UnifiedRow, friends: Map<string, FriendSnap>, selfId: string, now: number): DeviceRow {
  const row = blank(u.key);
  const tier = u.tier ?? 'stranger';
  row.kind = tier === 'own' ? 'own' : tier === 'friend' ? 'friend' : 'nearby';
  row.mine = tier === 'own';
  row.deviceId = u.device_id ?? '';
  row.isSelf = row.deviceId !== '' && row.deviceId === selfId;
  row.account = u.friend_account_id ?? '';
  const f = row.account ? friends.get(row.account) : undefined;
  row.handle = f?.handle ? `@${f.handle}` : '';
  row.paired = Boolean(u.paired);
  row.online = online(u);
  row.linkFailed = u.link_state === 'failed';
  row.nearbyNow = Boolean(u.on_lan || u.on_ble);
  if (u.on_lan) row.status = 'Online · LAN';
  else if (u.on_ble) row.status = 'Online · Bluetooth';
  else if (u.on_server) row.status = 'Online · Internet';
  else if (row.linkFailed) row.status = u.failed_reason || 'Connection failed';
  else row.status = 'Offline';
  const token = u.ble_token ?? '';
  row.code = tier === 'stranger' && !row.paired && token ? token.slice(-4).toUpperCase() : '';
  row.name = row.code || u.display_name || (row.deviceId ? row.deviceId.slice(0, 8) : '') || 'Nearby device';
  const hint = u.peer_radio_hint ?? '';
  row.peerRadioHint = (hint === 'peer-wifi-off' || hint === 'no-direct-link') && u.on_ble && !u.on_lan && !u.on_server ? hint : '';
  row.needsUpdate = Boolean(u.peer_needs_update);
  row.os = inferOs(u.os, u.display_name ?? row.name, u.device_type);
  row.form = inferForm(undefined, u.display_name ?? row.name, u.device_type);
  row.lastActiveAt = ms(u.last_active_at);
  row.pairedAt = ms(u.paired_at);
  void now;
  return row;
}

export function deriveDevices(inp: DeviceInputs): DeviceRow[] {
  const now = inp.now ?? Date.now();
  const friends = new Map<string, FriendSnap>();
  for (const f of inp.friends) if (friendAccount(f)) friends.set(friendAccount(f), f);
  const server = inp.serverRoster ? new Map(inp.serverRoster.map((r) => [r.deviceId, r])) : null;

  const passing = inp.unified.filter((u) => {
    if ((u.tier ?? 'stranger') === 'own') {
      if (!server) return true;
      if (u.device_id && u.device_id === inp.selfId) return true;
      const s = u.device_id ? server.get(u.device_id) : undefined;
      return Boolean(s && !s.revoked);
    }
    return (u.tier ?? 'stranger') !== 'stranger' || Boolean(u.paired) || online(u);
  });

  // A friend the snapshot shows online while none of their rows is: one person row.
  const collapsed = new Map<string, string>();
  for (const [account, f] of friends) {
    if (!f.online) continue;
    const rows = passing.filter((u) => u.friend_account_id === account);
    if (rows.length > 0 && !rows.some(online)) collapsed.set(account, rows[0].key);
  }

  let out: DeviceRow[] = [];
  for (const u of passing) {
    const account = u.friend_account_id ?? '';
    if (account && collapsed.has(account)) {
      if (collapsed.get(account) === u.key) out.push(personRow(u.key, u.device_id ?? '', account, friends.get(account)));
      continue;
    }
    out.push(unifiedRow(u, friends, inp.selfId, now));
  }

  const present = new Set(out.map((r) => r.deviceId).filter(Boolean));
  for (const d of inp.roster) {
    if (!d.deviceId || present.has(d.deviceId)) continue;
    if (server && d.deviceId !== inp.selfId) {
      const s = server.get(d.deviceId);
      if (!s || s.revoked) continue;
    }
    const row = blank(d.deviceKey || d.deviceId);
    row.kind = 'own';
    row.mine = true;
    row.deviceId = d.deviceId;
    row.isSelf = d.deviceId === inp.selfId || Boolean(d.isSelf);
    row.name = d.name || d.deviceId.slice(0, 8);
    row.online = row.isSelf;
    row.lastActiveAt = ms(d.last_active_at);
    row.pairedAt = ms(d.enrolledAt);
    row.status = row.isSelf ? 'Online · This device' : lastSeen(row.lastActiveAt, now);
    row.os = inferOs(d.os, row.name, d.deviceType ?? d.deviceTypeHint);
    row.form = inferForm(undefined, row.name, d.deviceType ?? d.deviceTypeHint);
    row.needsUpdate = Boolean(d.needsUpdate);
    row.avatar = d.avatar ?? null;
    out.push(row);
    present.add(d.deviceId);
  }

  const withRows = new Set(out.map((r) => r.account).filter(Boolean));
  for (const [account, f] of friends) {
    if (withRows.has(account)) continue;
    out.push(personRow(`friend:${account}`, '', account, f));
  }

  // Offline own devices: the most recent per name and form, none beside a live twin.
  const ownKey = (r: DeviceRow) => `${r.name.toLowerCase()}|${r.form}`;
  const live = new Set(out.filter((r) => r.kind === 'own' && (r.online || r.isSelf)).map(ownKey));
  const newest = new Map<string, DeviceRow>();
  for (const r of out) {
    if (r.kind !== 'own' || r.online || r.isSelf) continue;
    const k = ownKey(r);
    if (live.has(k)) continue;
    const prev = newest.get(k);
    const t = (x: DeviceRow) => Math.max(x.lastActiveAt, x.pairedAt);
    if (!prev || t(r) > t(prev)) newest.set(k, r);
  }
  out = out.filter((r) => r.kind !== 'own' || r.online || r.isSelf || newest.get(ownKey(r)) === r);

  // Friend rows of one account with one name: one row that counts them.
  const groups = new Map<string, DeviceRow[]>();
  for (const r of out) {
    if (r.kind !== 'friend') continue;
    const k = `${r.account}|${r.name.toLowerCase()}`;
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k)!.push(r);
  }
  const dropped = new Set<DeviceRow>();
  for (const rows of groups.values()) {
    if (rows.length < 2) continue;
    const keep = rows.find((r) => r.account) ?? rows.find((r) => r.online) ?? rows[0];
    const anyOnline = rows.some((r) => r.online);
    keep.online = anyOnline;
    keep.status = `${anyOnline ? 'Online' : 'Offline'} · ${rows.length} devices`;
    for (const r of rows) if (r !== keep) dropped.add(r);
  }
  return out.filter((r) => !dropped.has(r));
}
