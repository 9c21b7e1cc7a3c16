// The mailbox, share links, copying text and outside links.
import { call } from '../journal';
import { presentError } from '../errors';
import * as R from '../state/refresh';
import * as S from '../state/stores';
import { ActionError } from './errors';
import { describe, pickPaths } from './send';
import { dropRow, markRow, server } from './common';

export function copyText(text: string): Promise<unknown> {
  return call('clipboard_copy_text', { text });
}

export const linkActions = {
  async sendViaMailbox(accountId: string, paths: string[]) {
    const { descs, entries } = await describe(paths);
    await server(() => call('send_to_friend_via_mailbox', { accountId, files: descs, paths: entries, targetDeviceId: null }));
  },
  async sendToDeviceViaMailbox(deviceId: string, paths: string[]) {
    for (const filePath of paths) await server(() => call('send_via_mailbox', { recipientDeviceId: deviceId, filePath }));
  },
  declineMailboxBatch: (itemIds: string[]) => call('decline_mailbox_batch', { itemIds }).then(R.refreshMailbox),
  async sendOfferFilesViaMailbox(offerId: string) {
    await call('send_offer_files_via_mailbox', { offerId });
    dropRow(offerId);
  },
  async retryOfferSend(offerId: string) {
    markRow(offerId, (r) => ({ ...r, state: 'running', sessionId: '', offerRetryable: false }));
    try {
      await call('retry_offer_send', { offerId });
    } catch (err) {
      markRow(offerId, (r) => ({ ...r, state: 'failed', offerRetryable: true, error: presentError(err).note }));
      throw err;
    }
  },
  async fetchMailboxItem(itemId: string) {
    const r: any = await call('fetch_mailbox_item', { itemId });
    await Promise.all([R.refreshMailbox(), R.refreshRoster()]);
    return String(r?.saved_path ?? '');
  },
  // The link and its password are shown once; copying them is the user's choice
  // (copyShareLink), never a side effect of creating the link.
  async createShareLink(paths?: string[]) {
    let chosen = paths ?? [];
    if (chosen.length === 0) {
      chosen = await pickPaths();
      if (chosen.length === 0) throw new ActionError('No files selected.');
    }
    const r: any = await server(() => call('share_create', { paths: chosen }));
    await R.refreshMailbox();
    const id = String(r?.share_id ?? '');
    const listed = S.mailbox.get().shares.find((s) => s.id === id);
    const base = listed ?? { id, url: String(r?.link ?? ''), label: chosen.map((p) => p.split('/').pop()).join(', '), names: [], sizes: [], expiresMs: 0, revoked: false, password: '' };
    return { ...base, url: String(r?.link ?? base.url), password: String(r?.password ?? '') };
  },
  async copyShareLink(link: string, password: string) {
    if (S.settings.get().clipboardSync) throw new ActionError('Turn off clipboard sharing first');
    await call('clipboard_copy_text', { text: `${link}\nPassword: ${password}` });
  },
  async copySecret(text: string) {
    if (S.settings.get().clipboardSync) throw new ActionError('Turn off clipboard sharing first');
    await call('clipboard_copy_text', { text });
  },
  revokeShareLink: (shareId: string) => call('share_revoke', { shareId }).then(R.refreshMailbox),
  copyText,
  takeDeepLink: () => call<string | null>('take_deep_link', {}),
  openExternal: (url: string) => call('open_external', { url }),
};
