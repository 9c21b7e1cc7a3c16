// The account server's endpoint: a build setting of the page, or the one the
// program was started with (QV_SERVER_URL), which the shell hands the page.
import { host } from '../bridge';

declare const __QV_SERVER_URL__: string;

export function serverEndpoint(): string {
  const given = (host() as { serverUrl?: unknown }).serverUrl;
  if (typeof given === 'string' && given.length > 0) return given;
  return typeof __QV_SERVER_URL__ === 'string' ? __QV_SERVER_URL__ : '';
}

export function serverHost(): string {
  try {
    return new URL(serverEndpoint()).host;
  } catch {
    return '';
  }
}

// The public page of a share: the endpoint's origin over http(s), "/s/<id>".
export function shareUrl(id: string): string {
  try {
    const u = new URL(serverEndpoint());
    const scheme = u.protocol === 'ws:' ? 'http:' : u.protocol === 'wss:' ? 'https:' : u.protocol;
    return `${scheme}//${u.host}/s/${id}`;
  } catch {
    return `/s/${id}`;
  }
}
