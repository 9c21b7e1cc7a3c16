// The dialog host: confirmations and notices through the program's message box.
import { host } from './bridge';

export async function notice(title: string, text: string): Promise<void> {
  try {
    await host().message(text, { title, kind: 'error', okLabel: 'OK' });
  } catch {
    // a notice that cannot be shown has nowhere else to go
  }
}

export async function confirm(title: string, text: string, confirmLabel: string): Promise<boolean> {
  try {
    return await host().message(text, { title, kind: 'warning', okLabel: confirmLabel, cancelLabel: 'Cancel' });
  } catch (err) {
    await notice(title, `Could not ask for confirmation. ${(err as { message?: string })?.message ?? String(err)}`);
    return false;
  }
}

let installed = false;
export function installDialogHost(): void {
  installed = true;
}
export function dialogHostInstalled(): boolean {
  return installed;
}
