// One-time codes: the server "sends" a code to a handle and keeps the last one
// per handle; tests read it from GET /_test/otp?handle=H.

import crypto from 'node:crypto';
import { ApiError } from './api_error.js';

export function sendOtp(state, handle, purpose) {
  const code = String(crypto.randomInt(0, 1_000_000)).padStart(6, '0');
  state.otps.set(handle, { code, purpose });
  return code;
}

// Takes the code sent for `purpose` to one of `handles`; a wrong or missing
// code is 400 "otp_bad_code". A code works once.
export function takeOtp(state, handles, purpose, code) {
  for (const handle of handles) {
    const sent = state.otps.get(handle);
    if (sent && sent.purpose === purpose && sent.code === code) {
      state.otps.delete(handle);
      return handle;
    }
  }
  throw new ApiError(400, 'otp_bad_code', `no ${purpose} code ${code} was sent`);
}
