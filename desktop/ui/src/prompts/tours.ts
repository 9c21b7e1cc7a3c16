// The guided tours: on the first visit of a screen, a short walk over its real
// controls. A tour's progress lives in the ui flags ("guide.<id>.done" once
// finished or skipped, "guide.<id>.seen-<i>" for each step reached), so a tour
// left half way resumes where it stopped; "guides.off" turns every tour off.
export interface TourStep {
  target: string; // the data-testid of the control the step points at
  title: string;
  text: string;
}

export interface Tour {
  id: string;
  route: string;
  title: string;
  intro: string;
  steps: TourStep[];
}

export const GUIDES_OFF = 'guides.off';
export const doneFlag = (id: string) => `guide.${id}.done`;
export const seenFlag = (id: string, i: number) => `guide.${id}.seen-${i}`;

export const TOURS: Tour[] = [
  {
    id: 'home',
    route: '/(tabs)',
    title: 'Welcome to Home',
    intro: 'A quick look at where your devices show up and how a send starts.',
    steps: [
      { target: 'radar', title: 'The radar', text: 'Devices that are online or nearby light up here; the ones you used last sit closest to the middle.' },
      { target: 'device-list', title: 'Your devices', text: 'Everything you can send to. Pick a device to send files, a text or your clipboard to it.' },
      { target: 'tab-Activity', title: 'Activity', text: 'Every transfer, sent or received, and anything waiting for your answer.' },
    ],
  },
  {
    id: 'nearby',
    route: '/devices/nearby',
    title: 'Pairing with someone nearby',
    intro: 'Two devices pair once; after that they find each other on the same Wi-Fi or over Bluetooth.',
    steps: [
      { target: 'nearby-row', title: 'Devices around you', text: 'Unpaired devices show a short code instead of a name. Pick one and you both check six digits.' },
      { target: 'my-pairing-code', title: 'Pair with a code', text: 'Or show your code, or paste theirs: a pasted code pairs without the digits.' },
    ],
  },
  {
    id: 'activity',
    route: '/(tabs)/activity',
    title: 'Your activity',
    intro: 'What you sent and received, newest first.',
    steps: [{ target: 'history', title: 'History', text: 'Open an entry to see its files, where they were saved, and to remove it from the list.' }],
  },
];

export type TourView = { tour: Tour; phase: 'intro' } | { tour: Tour; phase: 'step'; index: number };

// The tour to show on `route` now, given the flags and the tours hidden since
// the app started; null when there is none.
export function tourFor(route: string, flags: Record<string, boolean>, hidden: ReadonlySet<string>, step: Record<string, number>): TourView | null {
  if (flags[GUIDES_OFF]) return null;
  const tour = TOURS.find((t) => t.route === route);
  if (!tour || flags[doneFlag(tour.id)] || hidden.has(tour.id)) return null;
  if (step[tour.id] !== undefined) return { tour, phase: 'step', index: step[tour.id] };
  // Steps reached on an earlier run: resume after the last of them.
  let reached = -1;
  tour.steps.forEach((_, i) => {
    if (flags[seenFlag(tour.id, i)]) reached = i;
  });
  return reached >= 0 ? { tour, phase: 'step', index: Math.min(reached + 1, tour.steps.length - 1) } : { tour, phase: 'intro' };
}
