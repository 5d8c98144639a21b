// A remembered password of a 9-digit target goes into the address book too,
// when this page's account is signed in and unlocked. Every failure here is
// silent: the credential store already holds the password.
export async function rememberInBook(session, target, password) {
  if (!/^\d{9}$/.test(String(target))) return;
  try {
    await session.restore();
    if (!session.signedIn || !session.unlocked) return;
    const items = await session.book();
    const item = items.find((i) => i.device_id === target);
    if (item) await session.saveEntry({ ...item, password }, false);
    else await session.saveEntry({ device_id: target, alias: '', tags: [], notes: '', password }, false);
  } catch { /* ignored */ }
}
