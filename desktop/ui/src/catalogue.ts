// The page's copy of the core's error catalogue. The rows are generated at build
// time from the program's own table (tools/qv_catalogue), never typed twice.
import rows from 'qv-catalogue';

export interface CatalogueRow {
  code: string;
  userNote: string;
  fixHint: string;
  devMeaning: string;
  kind: number;
  layer: number;
  layerName: string;
  subsystem: number;
  subsystemName: string;
  source: string;
}

const layerNames: Record<number, string> = {
  0x0: 'unassigned',
  0x1: 'domain/logic',
  0x2: 'transport',
  0x3: 'wire/protocol',
  0x4: 'platform/radio',
  0x5: 'server',
  0x6: 'bridge/UI',
  0xf: 'unknown',
};

const subsystemNames: Record<number, string> = {
  0x0: 'none',
  0x1: 'LAN',
  0x2: 'peer-wifi',
  0x3: 'WebRTC',
  0x4: 'relay',
  0x5: 'mailbox',
  0x6: 'server-signal',
  0x7: 'identity/keys',
  0x8: 'storage',
  0x9: 'sessions/transfer',
  0xa: 'BLE',
  0xb: 'discovery',
  0xc: 'account/directory',
  0xd: 'clipboard',
  0xe: 'diagnostics',
};

interface RawRow {
  code: number;
  key: string;
  developer: string;
  user_message: string;
  hint: string;
}

function codeText(code: number): string {
  return 'E-' + code.toString(16).toUpperCase().padStart(4, '0');
}

function toRow(r: RawRow): CatalogueRow {
  const layer = (r.code >> 12) & 0xf;
  const subsystem = (r.code >> 8) & 0xf;
  return {
    code: codeText(r.code),
    userNote: r.user_message,
    fixHint: r.hint,
    devMeaning: r.developer,
    kind: r.code & 0xff,
    layer,
    layerName: layerNames[layer] ?? 'unknown',
    subsystem,
    subsystemName: subsystemNames[subsystem] ?? 'none',
    source: r.key,
  };
}

const byCode = new Map<string, CatalogueRow>();
for (const r of (rows as { rows: RawRow[] }).rows) byCode.set(codeText(r.code), toRow(r));
export const sentinelRow: CatalogueRow = toRow({ ...(rows as { sentinel: RawRow }).sentinel, code: 0 });

export const catalogueRows: readonly CatalogueRow[] = [...byCode.values()];

// Outcomes that are never errors and so carry no code.
export const nonErrorOutcomes = [
  "the user's cancel",
  'a declined transfer',
  'a counter-offer of another path',
  'a path switch',
  'a send that was not allowed over the internet',
];

export function catalogueRow(code: string): CatalogueRow {
  return byCode.get(code.toUpperCase()) ?? sentinelRow;
}

export function hasCatalogueRow(code: string): boolean {
  return byCode.has(code.toUpperCase());
}

export function lookupCode(code: string): { note: string; hint: string; where: string } {
  const row = catalogueRow(code);
  return { note: row.userNote, hint: row.fixHint, where: `${row.layerName} · ${row.subsystemName}` };
}

// A kind's own code (E-1802 for every Io error, E-2001 for Transport): a
// family of causes, not one of them.
export function isKindCode(code: string): boolean {
  const row = byCode.get(code.toUpperCase());
  return !!row && row.source.startsWith('QvError::');
}

export function isServerCode(code: string): boolean {
  const row = byCode.get(code.toUpperCase());
  return !!row && (row.source.startsWith('ServerApiError::') || row.source.startsWith('errcode::'));
}
