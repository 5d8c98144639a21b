// The viewer's identity back-end, chosen once per page: the application's
// native trust commands, or the page's own keys and pins in a plain browser.
import { createPageTrust } from '../crypto/trust.js';

// invoke(command, args) → promise of the command's answer (a rejection
// carries the command's error text).
export function createNativeTrust(invoke) {
  return {
    viewerPub: () => invoke('viewer_pub', {}),
    signOffer: (session, sdp) => invoke('sign_offer', { session, sdp }),
    verify: ({ target, session, answer, sig, serverPub }) =>
      invoke('host_verify', { target, session, answer, sig: sig ?? null, serverPub: serverPub ?? null }),
    repin: async (target, key) => { await invoke('host_repin', { target, key }); },
    aliasCheck: (alias, id) => invoke('alias_check', { alias, id }),
    aliasPin: async (alias, id) => { await invoke('alias_pin', { alias, id }); },
    pakeRespond: ({ session, password, host, fpOffer, fpAnswer }) =>
      invoke('pake_respond', { session, password, host, fpOffer, fpAnswer }),
    pakeConfirmed: async (session, confirm) => (await invoke('pake_confirmed', { session, confirm })) === true,
  };
}

export function pickTrust(desktop, invoke) {
  if (desktop) return createNativeTrust(invoke);
  return createPageTrust({
    storage: () => {
      try { return globalThis.localStorage; } catch { return null; }
    },
  });
}
