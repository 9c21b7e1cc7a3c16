// Which devices the home radar shows and where: up to ten, the five most
// recently transferred with first, then online ones in list order; the outer
// circle fills first.
import type { DeviceRow } from '../../state/devices';
import type { HistoryRow } from '../../state/transfers';

export const RINGS = [
  { radius: 88, max: 5 },
  { radius: 60, max: 4 },
  { radius: 32, max: 3 },
];
export const RADAR_MAX = 10;

export interface Blip {
  device: DeviceRow;
  radius: number;
  angle: number;
  x: number;
  y: number;
}

export function radarDevices(devices: DeviceRow[], history: HistoryRow[]): DeviceRow[] {
  const lastWith = new Map<string, number>();
  for (const h of history) {
    const k = h.peerDeviceId || h.peerAccount;
    if (k) lastWith.set(k, Math.max(lastWith.get(k) ?? 0, h.at));
  }
  const others = devices.filter((d) => !d.isSelf);
  const recent = others
    .filter((d) => lastWith.has(d.deviceId) || lastWith.has(d.account))
    .sort((a, b) => Math.max(lastWith.get(b.deviceId) ?? 0, lastWith.get(b.account) ?? 0) - Math.max(lastWith.get(a.deviceId) ?? 0, lastWith.get(a.account) ?? 0))
    .slice(0, 5);
  const chosen = [...recent];
  for (const d of others) {
    if (chosen.length >= RADAR_MAX) break;
    if (d.online && !chosen.includes(d)) chosen.push(d);
  }
  return chosen.slice(0, RADAR_MAX);
}

export function radarLayout(devices: DeviceRow[]): Blip[] {
  const out: Blip[] = [];
  let i = 0;
  let outerStep = 0;
  for (const ring of RINGS) {
    const n = Math.min(ring.max, devices.length - i);
    if (n <= 0) break;
    const step = 360 / n;
    const offset = outerStep / 2;
    for (let k = 0; k < n; k++) {
      const angle = (offset + k * step) % 360;
      const rad = (angle * Math.PI) / 180;
      out.push({ device: devices[i + k], radius: ring.radius, angle, x: 100 + ring.radius * Math.sin(rad), y: 100 - ring.radius * Math.cos(rad) });
    }
    i += n;
    outerStep = step;
  }
  return out;
}
