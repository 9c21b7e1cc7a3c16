// A QR code of a text (pairing codes, quick-share payloads, enrollment offers),
// drawn as one SVG path so it scales without blur and needs no inline style.
import qrcode from 'qrcode-generator';

// The payloads are URIs, but a name inside one may be any text: encode UTF-8.
qrcode.stringToBytes = (s: string) => Array.from(new TextEncoder().encode(s));

const QUIET = 4; // modules of margin every reader expects

// The dark modules as one path ("M x y h1 v1 h-1 z" a module), with the quiet
// zone; null for a text no QR version holds.
export function qrPath(text: string): { size: number; d: string } | null {
  const code = qrcode(0, 'M');
  try {
    code.addData(text);
    code.make();
  } catch {
    return null;
  }
  const n = code.getModuleCount();
  const parts: string[] = [];
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) if (code.isDark(r, c)) parts.push(`M${c + QUIET} ${r + QUIET}h1v1h-1z`);
  }
  return { size: n + 2 * QUIET, d: parts.join('') };
}

export function QrCode({ text, label }: { text: string; label: string }) {
  const p = qrPath(text);
  if (!p) return null;
  return (
    <svg class="qv-qr-image" data-testid="qr" role="img" aria-label={label} viewBox={`0 0 ${p.size} ${p.size}`} shape-rendering="crispEdges">
      <rect width={p.size} height={p.size} fill="#fff" />
      <path d={p.d} fill="#000" />
    </svg>
  );
}
