// Five tabs and a stack of pushed screens; the current route is the top of the
// stack, else the tab.
import { store } from '../store';
import { journalDebug } from '../journal';

export const TABS = ['/(tabs)', '/(tabs)/activity', '/(tabs)/groups', '/(tabs)/clipboard', '/(tabs)/settings'] as const;
export type Tab = (typeof TABS)[number];

export interface Entry {
  route: string;
  params: Record<string, unknown>;
  id: number;
}

export interface NavState {
  tab: Tab;
  stack: Entry[];
}

let nextId = 1;
const isTab = (r: string): r is Tab => (TABS as readonly string[]).includes(r);

export const navState = store<NavState>({ tab: '/(tabs)', stack: [] });

export function current(s: NavState = navState.get()): Entry {
  return s.stack[s.stack.length - 1] ?? { route: s.tab, params: {}, id: 0 };
}

navState.subscribe((s) => journalDebug('nav', current(s).route));

export const nav = {
  push(route: string, params: Record<string, unknown> = {}) {
    if (isTab(route)) navState.set({ tab: route, stack: [] });
    else navState.update((s) => ({ ...s, stack: [...s.stack, { route, params, id: nextId++ }] }));
  },
  replace(route: string, params: Record<string, unknown> = {}) {
    if (isTab(route)) navState.set({ tab: route, stack: [] });
    else navState.update((s) => ({ ...s, stack: [...s.stack.slice(0, -1), { route, params, id: nextId++ }] }));
  },
  back() {
    nav.dismiss(1);
  },
  dismiss(n = 1) {
    navState.update((s) => (s.stack.length ? { ...s, stack: s.stack.slice(0, Math.max(0, s.stack.length - n)) } : s));
  },
  dismissAll() {
    navState.update((s) => (s.stack.length ? { ...s, stack: [] } : s));
  },
  top: () => current(),
  remove(entry: Entry) {
    navState.update((s) => ({ ...s, stack: s.stack.filter((e) => e.id !== entry.id) }));
  },
  home() {
    nav.push('/(tabs)');
  },
  reset() {
    navState.set({ tab: '/(tabs)', stack: [] });
  },
  canGoBack: () => navState.get().stack.length > 0,
};
