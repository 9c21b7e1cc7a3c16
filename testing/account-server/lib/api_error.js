// The error replies of the API: {"error":{"code":..., "msg":...}} with a status.
// Handlers throw ApiError; the dispatcher writes it.

export class ApiError extends Error {
  constructor(status, code, msg) {
    super(msg);
    this.status = status;
    this.code = code;
  }

  envelope() {
    return { error: { code: this.code, msg: this.message } };
  }
}

export const badRequest = (msg) => new ApiError(400, 'bad_request', msg);
export const certInvalid = (msg) => new ApiError(400, 'cert_invalid', msg);
export const notFound = (msg) => new ApiError(404, 'not_found', msg);
export const unknownAccount = (acct) => new ApiError(404, 'unknown_account', `no account ${acct}`);
export const unauthorized = (msg) => new ApiError(401, 'unauthorized', msg);
export const badSignature = (msg) => new ApiError(401, 'bad_signature', msg);
// The clients re-register on exactly this message.
export const unknownDevice = () => new ApiError(401, 'unknown_device', 'unknown device');
export const deviceRevoked = (status = 403) => new ApiError(status, 'device_revoked', 'device revoked');
// The clients read "stale" in this message (with the Date header) as clock skew.
export const staleTimestamp = (window) =>
  new ApiError(401, 'stale_timestamp', `stale request: timestamp outside the server's ${window} s window`);
export const tooLarge = (limit) => new ApiError(413, 'too_large', `request body exceeds ${limit} bytes`);
// A device of an account that was reset into another: its credentials are void.
export const accountReset = () =>
  new ApiError(410, 'account_reset', 'the account was reset; credentials issued before the reset are void');
