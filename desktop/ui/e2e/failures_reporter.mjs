// A second reporter of the window suite: after the TAP stream has ended it
// repeats each failed test with its error, so that the few lines a CI log
// keeps of a long run's end still say what failed and why.
const firstLines = (text, n) => String(text ?? '').split('\n').slice(0, n).join('\n');

export default async function* failuresReporter(source) {
  const failed = [];
  for await (const { type, data } of source) {
    if (type !== 'test:fail' || data.details?.type === 'suite') continue;
    const error = data.details?.error;
    const cause = error?.cause ?? error;
    failed.push({ name: data.name, file: data.file, text: firstLines(cause?.stack ?? cause?.message ?? cause, 12) });
  }
  if (failed.length === 0) return;
  yield `# ${failed.length} failed:\n`;
  for (const f of failed) yield `# ✖ ${f.name} (${f.file})\n${f.text.replace(/^/gm, '#   ')}\n`;
}
