// The one error type of the account client: its message and `code` are the
// same text, a translation key of the "err" group or "totp_required".
export class ApiError extends Error {
  constructor(code) {
    super(code);
    this.name = 'ApiError';
    this.code = code;
  }
}

// The server's error words and the codes they become.
export const API_ERRORS = Object.freeze({
  invalid_credentials: 'err.bad_credentials',
  totp_required: 'totp_required',
  invalid_totp: 'err.totp',
  account_blocked: 'err.account_blocked',
  email_not_verified: 'err.email_not_verified',
  invalid_device_proof: 'err.device_proof',
  rate_limited: 'err.rate_limited',
  version_conflict: 'err.conflict',
  precondition_required: 'err.conflict',
  conflict: 'err.conflict',
  device_online: 'err.device_online',
  not_found: 'err.not_found',
  unauthorized: 'err.session_expired',
  invalid_token: 'err.session_expired',
  bad_request: 'err.unknown',
});

// The code of an answer that is not 2xx: its error word when known; with no
// JSON body, a 404 or 5xx means the service is not deployed there.
export function errorCode(status, body, isJson) {
  const word = isJson && body && typeof body === 'object' && typeof body.error === 'string' ? body.error : null;
  if (word !== null && Object.hasOwn(API_ERRORS, word)) return API_ERRORS[word];
  if (!isJson && (status === 404 || status >= 500)) return 'err.api_unavailable';
  return 'err.unknown';
}
