// The DTLS fingerprint set of an SDP text, in the exact form the host builds
// (ASCII-only trimming and case folding), since both sides sign and feed it
// into the key exchange character for character.
const PREFIX = 'a=fingerprint:';
const SPACE = /^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g;
const asciiTrim = (s) => s.replace(SPACE, '');
const lower = (s) => s.replace(/[A-Z]+/g, (m) => m.toLowerCase());
const upper = (s) => s.replace(/[a-z]+/g, (m) => m.toUpperCase());

export function fpSet(sdp) {
  const entries = new Set();
  for (const raw of String(sdp ?? '').split('\n')) {
    const line = asciiTrim(raw.endsWith('\r') ? raw.slice(0, -1) : raw);
    if (!line.startsWith(PREFIX)) continue;
    const value = asciiTrim(line.slice(PREFIX.length));
    const space = value.indexOf(' ');
    if (space < 0) continue;
    entries.add(`${lower(value.slice(0, space))} ${upper(asciiTrim(value.slice(space + 1)))}`);
  }
  return [...entries].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).join(',');
}

// The set of a received `fp` text: each piece written as a fingerprint line.
export const fpSetOfList = (fp) => fpSet(String(fp).split(',').map((p) => `${PREFIX}${asciiTrim(p)}`).join('\n'));
