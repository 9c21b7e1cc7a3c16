// Routes that need an account, and what guest mode shows instead.
export const GUEST_TEXTS: [string[], string][] = [
  [['/(tabs)/groups', '/groups/detail', '/groups/edit'], 'An account lets you make a group and send to everyone in it at once.'],
  [['/(tabs)/clipboard', '/clipboard/detail', '/clipboard/ios'], 'An account shares one clipboard across the devices you sign in on.'],
  [['/settings/friends', '/friends/add', '/friends/detail', '/friends/scan'], 'An account lets you add friends and send to them by name.'],
  [['/settings/devices', '/devices/detail'], 'An account is what links your devices together.'],
  [['/settings/recovery-phrase'], 'An account comes with a recovery phrase that gets you back in on a new device.'],
  [['/settings/delete-account'], 'There is no account on this device to delete.'],
  [['/transfer/share'], 'An account lets you put files behind a link anyone can open.'],
];

export function guestText(route: string): string | undefined {
  return GUEST_TEXTS.find(([routes]) => routes.includes(route))?.[1];
}

// While the account is not settled only these pushed routes show, in a pane.
export function paneRoute(route: string, settled: boolean): boolean {
  if (route.startsWith('/auth/')) return true;
  if (settled) return false;
  return route.startsWith('/legal/') || route === '/devices/pair';
}

export const RAIL_MIN_WIDTH = 900;
export const RAIL_WIDTH = 224;
export const BAR_HEIGHT = 62;
