// The anchor of the transfer bench: two RTCPeerConnections in one page move
// the same bytes over a data channel, as one blob in 64 KiB messages with
// the same flow control as the viewer's sender (file_send.mjs). Loaded by
// the bench's viewer page from /bench/.
import { sendBlob, patternBytes, sha256Hex } from '/support/viewer/file_send.mjs';

export async function anchorRun(size) {
  const a = new RTCPeerConnection({ iceServers: [] });
  const b = new RTCPeerConnection({ iceServers: [] });
  a.onicecandidate = (e) => { if (e.candidate) b.addIceCandidate(e.candidate); };
  b.onicecandidate = (e) => { if (e.candidate) a.addIceCandidate(e.candidate); };
  const ch = a.createDataChannel('clip-bin');
  ch.binaryType = 'arraybuffer';
  const received = new Promise((resolve) => {
    b.ondatachannel = (e) => {
      const r = e.channel;
      r.binaryType = 'arraybuffer';
      let n = 0;
      r.onmessage = (m) => {
        if (typeof m.data !== 'string') n += m.data.byteLength;
        else if (JSON.parse(m.data).t === 'blob_end') resolve(n);
      };
    };
  });
  const opened = new Promise((resolve) => { ch.onopen = resolve; });
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  await opened;
  const bytes = patternBytes(size, 7);
  const sha256 = await sha256Hex(bytes);
  const start = performance.now();
  await sendBlob(ch, { id: 1, kind: 'file', offer: 1, i: 0, bytes, sha256 });
  const got = await received;
  const ms = performance.now() - start;
  a.close();
  b.close();
  return { bytes: got, ms };
}
