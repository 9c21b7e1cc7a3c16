// Every route and the screen it shows.
import type { ComponentType } from 'preact';
import { Home } from '../screens/home/Home';
import { Activity, ActivityDetail, FileView } from '../screens/activity/Activity';
import { Clipboard, ClipDetail, ClipSettings } from '../screens/clipboard/Clipboard';
import { Groups, GroupDetail, GroupEdit } from '../screens/groups/Groups';
import * as Set from '../screens/settings/Settings';
import { Diagnostics } from '../screens/settings/Diagnostics';
import { Welcome, SignIn, Verify, AuthPermissions, Recover, Existing, Reset } from '../screens/auth/Auth';
import { Profile } from '../screens/profile/Profile';
import { AddFriend, FriendDetail, FriendsList, ScanFriend } from '../screens/friends/Friends';
import { DeviceDetail } from '../screens/devices/Detail';
import { Pair } from '../screens/devices/Pair';
import { Nearby } from '../screens/devices/Nearby';
import { Compose } from '../screens/transfer/Compose';
import { Recipient } from '../screens/transfer/Recipient';
import { ClipboardPicker, FilesPicker, QuickText, WebLink } from '../screens/transfer/Content';
import { Progress } from '../screens/transfer/Progress';
import { QuickShare, Receive, ShareAccept, ShareLink } from '../screens/transfer/Share';

export type ScreenComponent = ComponentType<{ params: Record<string, unknown> }>;

export const ROUTES: Record<string, ScreenComponent> = {
  '/(tabs)': Home,
  '/(tabs)/activity': Activity,
  '/(tabs)/groups': Groups,
  '/(tabs)/clipboard': Clipboard,
  '/(tabs)/settings': Set.Settings,
  '/activity/detail': ActivityDetail,
  '/files/view': FileView,
  '/clipboard/detail': ClipDetail,
  '/clipboard/ios': ClipSettings,
  '/groups/detail': GroupDetail,
  '/groups/edit': GroupEdit,
  '/auth/welcome': Welcome,
  '/auth/signin': SignIn,
  '/auth/verify': Verify,
  '/auth/permissions': AuthPermissions,
  '/auth/recover': Recover,
  '/auth/existing': Existing,
  '/auth/reset': Reset,
  '/profile': Profile,
  '/friends/add': AddFriend,
  '/friends/detail': FriendDetail,
  '/friends/scan': ScanFriend,
  '/devices/detail': DeviceDetail,
  '/devices/pair': Pair,
  '/devices/nearby': Nearby,
  '/settings/about': Set.About,
  '/settings/app-pin': Set.AppPin,
  '/settings/auto-delete': Set.AutoDelete,
  '/settings/auto-lock': Set.AutoLock,
  '/settings/delete-account': Set.DeleteAccount,
  '/settings/devices': Set.DevicesList,
  '/settings/diagnostics': Diagnostics,
  '/settings/feedback': Set.Feedback,
  '/settings/friends': FriendsList,
  '/settings/guides': Set.Guides,
  '/settings/permissions': Set.Permissions,
  '/settings/recovery-phrase': Set.RecoveryPhrase,
  '/settings/security': Set.Security,
  '/settings/storage': Set.Storage,
  '/legal/oss': Set.Oss,
  '/transfer/compose': Compose,
  '/transfer/recipient': Recipient,
  '/transfer/files': FilesPicker,
  '/transfer/text': QuickText,
  '/transfer/link': WebLink,
  '/transfer/clipboard': ClipboardPicker,
  '/transfer/progress': Progress,
  '/transfer/receive': Receive,
  '/transfer/quick-share': QuickShare,
  '/transfer/share': ShareLink,
  '/transfer/share-accept': ShareAccept,
};

export function screenFor(route: string): ScreenComponent | undefined {
  return ROUTES[route];
}
