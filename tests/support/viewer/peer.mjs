// The peer-connection pieces every test viewer page shares: the offer's
// channels, the first mid, the inbound video statistics and the first
// decoded frame. Pages load it from the page server under /support/.

// The channels of a viewer: "control" and "clip-bin", which the host keeps,
// and "extra", which it must close. What arrives is recorded in `state`
// (channelsOpen, extraClosed, messages, binaries); onOpen, onText and
// onBinary (the ArrayBuffer) let a page add its own protocol.
export const CHANNELS = ['control', 'clip-bin', 'extra'];

export function openChannels(pc, state, { onOpen, onText, onBinary } = {}) {
  const channels = {};
  state.channelsOpen ??= {};
  state.extraClosed ??= false;
  state.messages ??= [];
  state.binaries ??= [];
  state.closedAt ??= {};
  for (const label of CHANNELS) {
    const ch = pc.createDataChannel(label);
    ch.binaryType = 'arraybuffer';
    channels[label] = ch;
    ch.onopen = () => {
      state.channelsOpen[label] = true;
      if (onOpen) onOpen(label, ch);
    };
    ch.onclose = () => {
      state.closedAt[label] = Date.now();
      if (label === 'extra') state.extraClosed = true;
    };
    ch.onmessage = (m) => {
      if (typeof m.data === 'string') {
        state.messages.push({ label, text: m.data });
        if (onText) onText(label, m.data);
      } else {
        state.binaries.push({ label, size: m.data.byteLength });
        if (onBinary) onBinary(label, m.data);
      }
    };
  }
  return channels;
}

export function firstMid(sdp) {
  const line = sdp.split(/\r?\n/).find((l) => l.trim().startsWith('a=mid:'));
  return line ? line.trim().slice(6).trim() : null;
}

// The inbound video stream's figures, with its codec and the local
// candidate type of the selected pair; null before there is one.
export async function videoStats(pc) {
  if (!pc) return null;
  const report = await pc.getStats();
  let out = null;
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out = { framesDecoded: s.framesDecoded || 0, width: s.frameWidth || 0, height: s.frameHeight || 0,
              pliCount: s.pliCount || 0, firCount: s.firCount || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
              codecId: s.codecId };
    }
  });
  if (out && out.codecId) {
    const c = report.get(out.codecId);
    if (c) { out.mimeType = c.mimeType; out.payloadType = c.payloadType; out.fmtp = c.sdpFmtpLine; }
  }
  let pair = null;
  report.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId); });
  if (out && pair) {
    const local = report.get(pair.localCandidateId);
    out.localCandidateType = local ? local.candidateType : null;
  }
  return out;
}

// Sets state.firstFrameAt (by `now`) when getStats first counts a decoded
// frame (looked at every 10 ms, so up to that much late) and, given the
// page's <video>, state.firstPresentedAt when the first frame is presented,
// dated by the frame callback's own presentation time; stops when the
// connection closes.
export async function watchFrames(pc, state, now = () => Date.now(), video = null) {
  state.firstPresentedAt ??= null;
  if (video && typeof video.requestVideoFrameCallback === 'function') {
    video.requestVideoFrameCallback((_, meta) => {
      // presentationTime is on performance.now()'s clock; `now` may not be.
      if (state.firstPresentedAt === null) state.firstPresentedAt = now() - (performance.now() - meta.presentationTime);
    });
  }
  while (state.firstFrameAt === null && pc.connectionState !== 'closed') {
    const v = await videoStats(pc);
    if (v && v.framesDecoded > 0) { state.firstFrameAt = now(); break; }
    await new Promise((r) => setTimeout(r, 10));
  }
}
