// Small text helpers the stores and screens share.
export { formatSize } from '../notify';

export function plural(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function short8(id: string | undefined | null): string {
  return id ? `${id.slice(0, 8)}…` : '';
}

export function relativeTime(atMs: number, now = Date.now()): string {
  if (!atMs) return 'a while ago';
  const s = Math.max(0, Math.round((now - atMs) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86_400)} d ago`;
}

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}
