// Clipboard sharing and its history.
import { call } from '../journal';
import * as R from '../state/refresh';
import * as S from '../state/stores';

export const clipboardActions = {
  setClipboardSync: (on: boolean) => call('clipboard_set_enabled', { enabled: on }).then(R.refreshSettings),
  pinClip: (key: string, pinned: boolean) => call('clipboard_history_set_pinned', { key, pinned }).then(R.refreshClipboard),
  deleteClip: (key: string) => call('clipboard_history_delete', { key }).then(R.refreshClipboard),
  async copyClip(key: string) {
    const text = await call<string>('clipboard_history_text', { key });
    await call('clipboard_copy_text', { text });
  },
  copyClipToDevice: (key: string, deviceId: string) => call('clipboard_copy_entry_to_device', { key, deviceId }),
  readClipText: (key: string) => call<string>('clipboard_history_text', { key }),
  saveClipFiles: (key: string) => (S.settings.get().clipSaveFolder ? call<string>('clipboard_save_to_folder', { key }) : call<string | null>('clipboard_save_pick', { key })),
  async chooseClipSaveFolder() {
    const folder = await call<string | null>('clipboard_choose_save_folder', {});
    S.settings.update((s) => ({ ...s, clipSaveFolder: folder ?? s.clipSaveFolder }));
    return folder;
  },
  pasteText: () => call<string>('clipboard_read_text', {}),
  async resolveFilesConsent(accept: boolean) {
    try {
      if (accept) await call('clipboard_set_files_auto_sync', { enabled: true });
    } finally {
      S.clipboard.update((c) => ({ ...c, needsFilesConsent: false }));
      await R.refreshSettings();
    }
  },
};
