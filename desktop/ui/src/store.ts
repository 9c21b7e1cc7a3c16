// A tiny observable value: the page's stores are built from these.
export interface Store<T> {
  get(): T;
  set(next: T): void;
  update(fn: (prev: T) => T): void;
  subscribe(fn: (value: T) => void): () => void;
}

export function store<T>(initial: T): Store<T> {
  let value = initial;
  const subs = new Set<(value: T) => void>();
  return {
    get: () => value,
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const fn of [...subs]) fn(value);
    },
    update(fn) {
      this.set(fn(value));
    },
    subscribe(fn) {
      subs.add(fn);
      fn(value);
      return () => subs.delete(fn);
    },
  };
}

export type { TransfersState, ActiveRow, HistoryRow, OfferEntry } from './state/transfers';
import { emptyTransfers, type TransfersState } from './state/transfers';

export interface MailboxItem {
  id: string;
  fileCount: number;
  fromAccount: string;
  from: string;
  summary: string;
  expiresAt: number;
  sizeBytes: number;
  groupId: string;
}

export interface ShareRow {
  id: string;
  url: string;
  label: string;
  names: string[];
  sizes: number[];
  expiresMs: number;
  revoked: boolean;
  password: string;
}

export interface MailboxState {
  inbox: MailboxItem[];
  shares: ShareRow[];
}

export function newTransfersStore(): Store<TransfersState> {
  return store<TransfersState>(emptyTransfers());
}

export function newMailboxStore(): Store<MailboxState> {
  return store<MailboxState>({ inbox: [], shares: [] });
}

export const transfers = newTransfersStore();
export const mailbox = newMailboxStore();
