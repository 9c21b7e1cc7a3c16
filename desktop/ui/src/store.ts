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

export interface TransferRow {
  key: string;
  state: 'starting' | 'running' | 'done' | 'failed' | 'cancelled';
}

export interface HistoryRecord {
  key: string;
  direction: 'sent' | 'received';
  outcome: 'succeeded' | 'failed' | 'declined' | 'cancelled';
  peer?: string;
  summary?: string;
  error?: string;
}

export interface OfferRow {
  id: string;
  sender?: string;
  fileCount: number;
  totalBytes: number;
  status: string;
}

export interface TransfersState {
  active: TransferRow[];
  history: HistoryRecord[];
  offers: OfferRow[];
  pendingShare: string[];
}

export interface MailboxItem {
  id: string;
  sender: string;
  summary: string;
}

export function newTransfersStore(): Store<TransfersState> {
  return store<TransfersState>({ active: [], history: [], offers: [], pendingShare: [] });
}

export function newMailboxStore(): Store<MailboxItem[]> {
  return store<MailboxItem[]>([]);
}

export const route = store<string>('/');
export const transfers = newTransfersStore();
export const mailbox = newMailboxStore();
