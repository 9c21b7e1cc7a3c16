// One-time codes: the server "sends" a code to a handle and keeps the last one
// per handle for 600 s; tests read it from GET /_test/otp?handle=H.

import crypto from 'node:crypto';
import { ApiError } from './api_error.js';

export const kOtpLifetimeSecs = 600;
export const kOtpMaxTries = 5;

export function sendOtp(state, handle, purpose) {
  const code = String(crypto.randomInt(0, 1_000_000)).padStart(6, '0');
  state.otps.set(handle, { code, purpose, sentAt: state.now(), wrong: 0 });
  return code;
}

// Takes the code sent for `purpose` to one of `handles`. A code works once and
// for 600 s ("otp_expired" after); a wrong one is 400 "otp_bad_code", and the
// fifth wrong try spends the code ("otp_attempts_exceeded").
export function takeOtp(state, handles, purpose, code) {
  let pending = null;
  for (const handle of handles) {
    const sent = state.otps.get(handle);
    if (!sent || sent.purpose !== purpose) continue;
    if (state.now() - sent.sentAt >= kOtpLifetimeSecs) {
      state.otps.delete(handle);
      throw new ApiError(400, 'otp_expired', `the ${purpose} code sent to ${handle} expired`);
    }
    if (sent.code === code) {
      state.otps.delete(handle);
      return handle;
    }
    pending = pending ?? [handle, sent];
  }
  if (pending) {
    const [handle, sent] = pending;
    sent.wrong += 1;
    if (sent.wrong >= kOtpMaxTries) {
      state.otps.delete(handle);
      throw new ApiError(429, 'otp_attempts_exceeded', `too many wrong ${purpose} codes for ${handle}`);
    }
  }
  throw new ApiError(400, 'otp_bad_code', `no ${purpose} code ${code} was sent`);
}
