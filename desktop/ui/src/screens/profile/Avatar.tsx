// An avatar as the account or a device shows it, and the picker that sets
// one: a letter on a colour (none set), one of the presets below, or a photo.
import { Button, ErrorLine, useAction } from '../kit';

// The fixed preset vocabulary: an id (what is stored, "preset:" + id) and
// the glyph and colour it is drawn with.
export const AVATAR_PRESETS: { id: string; glyph: string; colour: string }[] = [
  { id: 'fox', glyph: '🦊', colour: '#f08a3c' },
  { id: 'owl', glyph: '🦉', colour: '#8a6d4f' },
  { id: 'cat', glyph: '🐱', colour: '#e0b43a' },
  { id: 'whale', glyph: '🐳', colour: '#3c8bd8' },
  { id: 'bee', glyph: '🐝', colour: '#d8c13c' },
  { id: 'leaf', glyph: '🌿', colour: '#4caf6a' },
  { id: 'star', glyph: '⭐', colour: '#6a5acd' },
  { id: 'rocket', glyph: '🚀', colour: '#c0435a' },
];

const LETTER_COLOURS = ['#5b8def', '#e06c75', '#56b6c2', '#c678dd', '#98c379', '#d19a66'];

// What an avatar value draws: a photo, a known preset, or the name's first letter.
export function avatarLook(value: unknown, name: string): { kind: 'photo'; src: string } | { kind: 'glyph'; text: string; colour: string } {
  const v = typeof value === 'string' ? value : '';
  if (v.startsWith('img:')) return { kind: 'photo', src: `data:image/jpeg;base64,${v.slice(4)}` };
  const preset = v.startsWith('preset:') ? AVATAR_PRESETS.find((p) => p.id === v.slice(7)) : undefined;
  if (preset) return { kind: 'glyph', text: preset.glyph, colour: preset.colour };
  const letter = [...name.trim()][0]?.toUpperCase() ?? '?';
  const sum = [...name].reduce((n, c) => n + c.codePointAt(0)!, 0);
  return { kind: 'glyph', text: letter, colour: LETTER_COLOURS[sum % LETTER_COLOURS.length] };
}

export function Avatar({ value, name, size = 56 }: { value: unknown; name: string; size?: number }) {
  const look = avatarLook(value, name);
  const box = { width: `${size}px`, height: `${size}px` };
  return (
    <span class="qv-avatar" data-testid="avatar" data-avatar={typeof value === 'string' ? value : ''} style={look.kind === 'glyph' ? { ...box, background: look.colour, fontSize: `${Math.round(size / 2)}px` } : box}>
      {look.kind === 'photo' ? <img src={look.src} alt="" width={size} height={size} /> : look.text}
    </span>
  );
}

// The picker under a shown avatar; each choice runs through the caller's actions.
export function AvatarPicker(props: { value: unknown; name: string; title: string; onPreset: (id: string) => Promise<unknown>; onPhoto: () => Promise<unknown>; onClear: () => Promise<unknown> }) {
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <div class="qv-section" data-testid="avatar-picker">
      <Avatar value={props.value} name={props.name} />
      <div class="qv-kicker">{props.title}</div>
      <div>
        {AVATAR_PRESETS.map((p) => (
          <button class="qv-chip" data-testid="avatar-preset" data-preset={p.id} aria-label={p.id} disabled={act.busy} onClick={() => act.run(() => props.onPreset(p.id))}>
            {p.glyph}
          </button>
        ))}
      </div>
      <Button kind="ghost" disabled={act.busy} onClick={() => act.run(() => props.onPhoto())}>
        Choose a photo
      </Button>
      <div class="qv-muted">JPEG or PNG. It is shrunk to a 96×96 thumbnail before it is stored — everyone on your account sees it.</div>
      {props.value ? (
        <Button kind="ghost" disabled={act.busy} onClick={() => act.run(() => props.onClear())}>
          Use a letter instead
        </Button>
      ) : null}
      <ErrorLine error={act.error} />
    </div>
  );
}
