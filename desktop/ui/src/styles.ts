// The two style texts the entry script inserts. The build hashes exactly these
// texts into the page's content-security policy, so they must not depend on
// anything but the bundled asset names.
import chakra400 from '@fontsource/chakra-petch/files/chakra-petch-latin-400-normal.woff2';
import chakra500 from '@fontsource/chakra-petch/files/chakra-petch-latin-500-normal.woff2';
import chakra600 from '@fontsource/chakra-petch/files/chakra-petch-latin-600-normal.woff2';
import chakra700 from '@fontsource/chakra-petch/files/chakra-petch-latin-700-normal.woff2';
import mono400 from '@fontsource/space-mono/files/space-mono-latin-400-normal.woff2';
import mono700 from '@fontsource/space-mono/files/space-mono-latin-700-normal.woff2';

const faces: [string, string][] = [
  ['ChakraPetch-400', chakra400],
  ['ChakraPetch-500', chakra500],
  ['ChakraPetch-600', chakra600],
  ['ChakraPetch-700', chakra700],
  ['SpaceMono-400', mono400],
  ['SpaceMono-700', mono700],
];

export const fontFaceCss = faces
  .map(([family, url]) => `@font-face{font-family:"${family}";src:url("${url}") format("woff2");font-display:swap;}`)
  .join('');

export const globalCss = [
  ':root{--bg-base:#0a0a0b;--bg-elevated:#101013;--fg-primary:#fafafa;--fg-secondary:#9ca3af;--fg-tertiary:#71717a;',
  '--accent:#d1ff3a;--accent-ink:#0a0a0b;--accent-tint:rgba(209, 255, 58, 0.10);--accent-soft:rgba(209, 255, 58, 0.35);',
  '--surface-2:#1c1c20;--track:#ffffff14;--success:#7dd49e;--warn:#e8b86a;--danger:#e76e6e;--tier-nearby:#f39263;',
  '--tier-friend:#7dd49e;--border-subtle:#ffffff0f;--border-default:#ffffff1a;--border-strong:#ffffff5c;',
  '--content-pad-x:2.5rem;--content-pad-y:2rem;--card-max:380px;--card-pad:1.75rem 2rem;--screen-pad-x:0px;',
  '--content-max:760px;--app-h:100dvh;--content-safe-top:env(safe-area-inset-top, 0px);',
  '--safe-bottom:env(safe-area-inset-bottom, 0px);--font-sans:"ChakraPetch-400","Chakra Petch",system-ui,sans-serif;',
  '--font-mono:"SpaceMono-400","Space Mono",ui-monospace,monospace;}',
  '@media (max-width: 599.98px){:root{--content-pad-x:1rem;--content-pad-y:1rem;--card-max:100%;',
  '--card-pad:1.25rem 1.1rem;--screen-pad-x:1rem;--content-max:100%;--content-safe-top:0px;}}',
  'html,body,#root{height:100%;margin:0;}',
  'body{font-family:var(--font-sans);font-size:14px;background:var(--bg-base);color:var(--fg-primary);}',
  '#root{display:flex;flex-direction:column;}',
  '.qv-main{flex:1;display:flex;flex-direction:column;min-height:0;position:relative;}',
  '.qv-main.qv-hover{outline:2px solid var(--accent);outline-offset:-4px;}',
  '.qv-screen{flex:1;display:flex;flex-direction:column;min-height:0;}',
  '.qv-drop{flex:1;margin:16px;border:2px dashed var(--border-strong);border-radius:12px;display:flex;',
  'flex-direction:column;align-items:center;justify-content:center;gap:8px;',
  'transition:transform 300ms cubic-bezier(0.34, 1.56, 0.64, 1),border-color 300ms cubic-bezier(0.34, 1.56, 0.64, 1);}',
  '.qv-drop.qv-hover{transform:scale(1.03);border-color:var(--accent);}',
  '.qv-drop-title{font-size:18px;color:var(--fg-primary);}',
  '.qv-skipped{color:var(--danger);}',
  '.qv-crash{flex:1;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:12px;}',
  '.qv-crash button,.qv-button{background:var(--accent);color:var(--accent-ink);border:0;border-radius:8px;',
  'padding:8px 16px;font:inherit;cursor:pointer;}',
  '.qv-placeholder{padding:var(--content-pad-y) var(--content-pad-x);display:flex;flex-direction:column;gap:8px;}',
  '.qv-track{position:relative;overflow:hidden;height:4px;background:var(--track);}',
  '.qv-track::after{content:"";position:absolute;top:0;left:-30%;width:30%;height:1px;background:var(--accent);',
  'animation:qv-sweep 1.6s linear infinite;}',
  '@keyframes qv-sweep{from{left:-30%;}to{left:100%;}}',
  '@media (prefers-reduced-motion: reduce){*,*::before,*::after{animation-duration:0ms !important;',
  'animation-iteration-count:1 !important;transition-duration:0ms !important;}.qv-track::after{animation:none;}}',
].join('');
