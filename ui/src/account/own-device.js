// Why one of the user's own computers still asks for approval, from the
// account's side: a reason word ("no_2fa", "this_not_pinned", "repin",
// "host_setting") or null when the account has nothing to say.
export async function ownDeviceReason(session, target, ownId) {
  await session.restore();
  if (!session.signedIn) return null;
  const [account, devices] = await Promise.all([
    session.refresh(),
    session.call((t) => session.api.devices(t)),
  ]);
  const list = Array.isArray(devices) ? devices : [];
  const host = list.find((d) => d && d.id === target);
  if (!host) return null;
  if (!account || account.totp_enabled !== true) return 'no_2fa';
  const own = list.find((d) => d && d.id === ownId);
  if (!own) return 'this_not_pinned';
  if (host.trusted_for_owner === false || own.trusted_for_owner === false) return 'repin';
  return 'host_setting';
}
