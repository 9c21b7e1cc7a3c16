// The values the page keeps in the web view's local storage.
export const KEYS = {
  guestMode: 'qv.guestMode',
  downloadDir: 'qv.downloadDir',
  nearbyVisible: 'qv.nearbyVisible',
  uiFlags: 'qv.uiFlags',
  nameUserSet: 'qv.nameUserSet',
  crashed: 'qv.crashed',
} as const;

export function getLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function setLocal(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // a storage that refuses writes keeps the page working without it
  }
}

export function clearLocal(): void {
  try {
    localStorage.clear();
  } catch {
    // as above
  }
}

// A page that crashed while rendering marks it; the next start drops the UI
// state it resumes (guide progress and the other ui flags), so a crash that
// state leads to is not met again on every start. Settings the core keeps stay.
export function markCrashed(): void {
  setLocal(KEYS.crashed, '1');
}

export function dropStateAfterCrash(): boolean {
  if (getLocal(KEYS.crashed) === null) return false;
  setLocal(KEYS.uiFlags, null);
  setLocal(KEYS.crashed, null);
  return true;
}

export function readUiFlags(): Record<string, boolean> {
  try {
    const v = JSON.parse(getLocal(KEYS.uiFlags) ?? '{}');
    const out: Record<string, boolean> = {};
    if (v && typeof v === 'object' && !Array.isArray(v)) for (const [k, b] of Object.entries(v)) if (typeof b === 'boolean') out[k] = b;
    return out;
  } catch {
    return {};
  }
}
