// A and B of the nearby road (nearby_rig.mjs), paired from their windows; the
// LAN cut until A's send fails with Retry pressed from its Activity, the cut
// over the simulated direct Wi-Fi group, and B's program killed mid-file.
import { describe, test } from 'node:test';
import { killTest, lanCuts, lanCutTest } from './nearby_cuts.mjs';
import { missing, nearbyRig } from './nearby_rig.mjs';

describe('nearby, the LAN cut past the send and a killed receiver', { skip: missing || false }, () => {
  const rig = nearbyRig({ artifacts: 'cut-failed' });
  test('A and B paired from their windows', () => rig.pairAB());
  for (const cut of lanCuts(rig).slice(3)) lanCutTest(rig, cut);
  killTest(rig);
});
