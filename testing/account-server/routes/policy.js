// The client policy: what the tests set with PUT /_test/client-policy.

export const policyRoutes = [
  ['GET /api/v1/client-policy', (ctx) => ctx.state.clientPolicy],
];
