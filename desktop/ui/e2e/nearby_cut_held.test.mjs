// A and B of the nearby road (nearby_rig.mjs), paired from their windows; the
// LAN cut mid-file while the send holds, and until A's send fails with Retry
// pressed on its page.
import { describe, test } from 'node:test';
import { lanCuts, lanCutTest } from './nearby_cuts.mjs';
import { missing, nearbyRig } from './nearby_rig.mjs';

describe('nearby, the LAN cut while the send holds', { skip: missing || false }, () => {
  const rig = nearbyRig({ artifacts: 'cut-held' });
  test('A and B paired from their windows', () => rig.pairAB());
  for (const cut of lanCuts(rig).slice(0, 3)) lanCutTest(rig, cut);
});
