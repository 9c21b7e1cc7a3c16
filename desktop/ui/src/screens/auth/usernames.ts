// The rule a username must meet before it is claimed.
export const RESERVED = ['admin', 'root', 'support', 'help', 'orv', 'quorvane', 'api', 'www'];

export function usernameProblem(raw: string): string | null {
  const u = raw.trim().toLowerCase();
  if (u.length < 3) return 'Username must be at least 3 characters.';
  if (u.length > 32) return 'Username must be at most 32 characters.';
  if (!/^[a-z0-9._]+$/.test(u)) return 'Use only lowercase letters, numbers, dot and underscore.';
  if (RESERVED.includes(u)) return 'That username is reserved.';
  return null;
}
