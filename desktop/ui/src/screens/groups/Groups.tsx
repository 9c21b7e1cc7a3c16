import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction, Empty } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { confirm } from '../../dialogs';
import { plural } from '../../state/format';

const MEMBER_TEXT: Record<string, string> = { waiting: 'WAITING FOR THEM', 'in-mailbox': 'IN THEIR MAILBOX', 'no-answer': 'NO ANSWER', skipped: 'SKIPPED — NOT YOUR FRIEND' };

export function Groups() {
  const groups = useStore(S.groups);
  const account = useStore(S.account);
  const t = useStore(S.transfers);
  const [q, setQ] = useState('');
  useEffect(() => void actions.refreshGroups(), []);
  const shown = groups.filter((g) => g.name.toLowerCase().includes(q.trim().toLowerCase()));
  return (
    <Screen title="Groups" kicker="SHARED ROOMS YOU ARE IN" testid="groups">
      <input class="qv-input" placeholder="Search" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
      <Button onClick={() => nav.push('/groups/edit')}>New group</Button>
      {groups.length === 0 ? (
        <Empty title="No groups yet" text="A group is a room you share with friends. Send a file to it once and every member gets it — online now, or waiting for them when they are back." />
      ) : (
        shown.map((g) => {
          const waiting = t.offers.filter((o) => o.groupId === g.groupId).length;
          return (
            <button class="qv-row" onClick={() => nav.push('/groups/detail', { id: g.groupId })}>
              <span class="qv-row-label">{g.name}</span>
              <span class="qv-row-detail">{plural(g.members.length, 'member')}</span>
              {waiting ? <span>{`${waiting} waiting for you`}</span> : null}
              {g.owner && g.owner === account.accountId ? <span>you own this</span> : null}
            </button>
          );
        })
      )}
    </Screen>
  );
}

export function GroupDetail({ params }: { params: Record<string, unknown> }) {
  const groups = useStore(S.groups);
  const sends = useStore(S.groupSends);
  const account = useStore(S.account);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const g = groups.find((x) => x.groupId === params.id);
  if (!g) return <Screen title="Group not available" back testid="group-detail" />;
  const owner = g.owner === account.accountId;
  const last = sends.filter((s) => s.groupId === g.groupId).sort((a, b) => b.at - a.at)[0];
  return (
    <Screen title={g.name} back testid="group-detail">
      <Button
        onClick={() =>
          act.run(async () => {
            const files = await actions.pickFiles();
            if (files.length) await actions.sendToGroup(g.groupId, files.map((f) => f.path));
          })
        }
      >
        Send files to this group
      </Button>
      <div class="qv-muted">Everyone in the group gets it. No device to pick.</div>
      {last
        ? last.members.map((m) => (
            <div class="qv-row">
              <span class="qv-row-label">{m.account.slice(0, 8)}</span>
              <span class="qv-row-detail">{MEMBER_TEXT[m.state] ?? m.state.toUpperCase()}</span>
              {m.canRetry ? <Button kind="ghost" onClick={() => act.run(() => actions.retryOfferSend(m.ref))}>Try again</Button> : null}
              {m.canRetry ? <Button kind="ghost" onClick={() => act.run(() => actions.sendOfferFilesViaMailbox(m.ref))}>Leave it in their mailbox</Button> : null}
            </div>
          ))
        : null}
      <Button kind="ghost" onClick={() => nav.push('/groups/edit', { id: g.groupId })}>
        Edit group
      </Button>
      {owner ? (
        <Button
          kind="danger"
          onClick={async () => {
            if (await confirm('Delete group', 'It is removed for EVERY member, not just you.', 'Delete group')) await act.run(async () => (await actions.deleteGroup(g.groupId), nav.back()));
          }}
        >
          Delete group
        </Button>
      ) : (
        <Button kind="danger" onClick={() => act.run(async () => (await actions.leaveGroup(g.groupId), nav.back()))}>
          Leave group
        </Button>
      )}
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function GroupEdit({ params }: { params: Record<string, unknown> }) {
  const groups = useStore(S.groups);
  const friends = useStore(S.friends).friends;
  const g = groups.find((x) => x.groupId === params.id);
  const [name, setName] = useState(g?.name ?? '');
  const [members, setMembers] = useState<string[]>(g?.members ?? []);
  const [msg, setMsg] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <Screen title={g ? 'Edit group' : 'New group'} back testid="group-edit">
      <input class="qv-input" placeholder="Group name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      <div class="qv-kicker">{`FRIENDS · ${members.length} SELECTED`}</div>
      {friends.map((f) => (
        <label class="qv-row">
          <input type="checkbox" checked={members.includes(f.account)} onChange={() => setMembers(members.includes(f.account) ? members.filter((m) => m !== f.account) : [...members, f.account])} />
          {f.localName || f.name}
        </label>
      ))}
      <Button
        onClick={() => {
          if (!name.trim()) return setMsg('Give the group a name.');
          return act.run(async () => {
            if (g) await actions.updateGroup(g.groupId, name.trim(), members);
            else await actions.createGroup(name.trim(), members);
            nav.back();
          });
        }}
      >
        {g ? 'Save changes' : 'Create group'}
      </Button>
      {msg ? <div class="qv-error">{msg}</div> : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}
