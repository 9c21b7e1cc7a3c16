// Reading dropped paths: each is described with read_file_meta, all at once;
// the ones that fail are skipped and counted.
import { call } from './journal';

export async function readDropped(paths: string[]): Promise<{ read: string[]; skipped: number }> {
  const results = await Promise.allSettled(paths.map((p) => call('read_file_meta', { localPath: p, blockSize: 0 })));
  const read: string[] = [];
  let skipped = 0;
  results.forEach((r, i) => {
    if (r.status === 'fulfilled') read.push(paths[i]);
    else skipped += 1;
  });
  return { read, skipped };
}

export function skippedText(n: number): string {
  return `${n} dropped item(s) couldn't be read and were skipped.`;
}
