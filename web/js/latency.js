// The player's latency, from the moment the host captures a frame to the moment the screen
// shows it, split into the parts the browser can see: the network (one way), the jitter buffer,
// decoding and display. The host's own part (capture, scaling, encoding, sending) comes from
// the host; until it sends one, that part is unknown and left out of the total, and the overlay
// says so.
// Pure functions of numbers: no DOM, no RTCPeerConnection, so that they run under `node --test`.

// The time from 1900 (the NTP epoch) to 1970 (the Unix epoch), in milliseconds.
export const NTP_TO_UNIX_MS = 2208988800000;
// Capture timestamps above this are read as NTP time (milliseconds since 1900); below it, as
// Unix time. Unix time stays below it until the year 2065, NTP time has been above it since 1965.
const NTP_THRESHOLD_MS = 3e12;
// A latency above this is not a stream anyone plays: a figure beyond it comes from clocks that
// disagree, or from a value that does not mean what we read it as, and is dropped.
export const MAX_PLAUSIBLE_LATENCY_MS = 2000;
// Clocks on two machines agree to a few milliseconds at best; a capture-based total this much
// below what the parts the browser measures add up to cannot be right.
export const CLOCK_TOLERANCE_MS = 5;
// The host's own figure is dropped beyond this: no frame spends a second in the host.
export const MAX_HOST_FRAME_MS = 1000;

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// The average of `sum / count` over the time since the previous read, from two cumulative
// counters (jitterBufferDelay/jitterBufferEmittedCount, totalDecodeTime/framesDecoded, in seconds
// and frames), in ms. Counters that went backwards mean a new receiver or a reset: what they hold
// now is then the whole of the new interval. Without a new frame since the previous read, the
// average since the start stands. Null when a field is missing or nothing was counted yet.
export function intervalAverageMs(previous, current) {
  if (!current || !isNumber(current.sum) || !isNumber(current.count)) return null;
  if (previous && isNumber(previous.sum) && isNumber(previous.count)) {
    const sum = current.sum - previous.sum;
    const count = current.count - previous.count;
    if (count > 0 && sum >= 0) return (1000 * sum) / count;
  }
  return current.count > 0 && current.sum >= 0 ? (1000 * current.sum) / current.count : null;
}

// The network's share: the one-way delay where the browser measures one, else half the round
// trip of the selected candidate pair (a symmetric path is the best guess without synced clocks).
export function networkMs(rttMs, oneWayMs = null) {
  if (isNumber(oneWayMs) && oneWayMs >= 0) return oneWayMs;
  if (isNumber(rttMs) && rttMs >= 0) return rttMs / 2;
  return null;
}

// Display: a decoded frame waits for the next refresh and then stays on screen until the next
// frame replaces it; one frame interval of the stream stands for that part.
export function frameIntervalMs(fps) {
  return isNumber(fps) && fps > 0 ? 1000 / fps : null;
}

// The host's per-frame time as sent by the host, or null when absent or not believable.
export function hostFrameMs(value) {
  return isNumber(value) && value >= 0 && value <= MAX_HOST_FRAME_MS ? value : null;
}

// The total and its parts. `parts` holds networkMs, jitterBufferMs, decodeMs, displayMs, hostMs,
// each a number or null (unknown). The total adds the known parts; `complete` says whether the
// host's part is among them. Where the browser measured the time from capture to the decoded
// frame on the capture clock (`captureToFrameMs`, see latestCaptureLatencyMs), that plus display
// is the total instead, the host's time included, as long as it is believable next to the parts
// the browser measured itself (which it must cover).
export function latencyFigures(parts, captureToFrameMs = null) {
  const names = ['networkMs', 'jitterBufferMs', 'decodeMs', 'displayMs', 'hostMs'];
  const clean = {};
  for (const name of names) clean[name] = isNumber(parts?.[name]) && parts[name] >= 0 ? parts[name] : null;
  const add = (list) => list.reduce((total, name) => total + (clean[name] ?? 0), 0);
  const browserParts = ['networkMs', 'jitterBufferMs', 'decodeMs', 'displayMs'];
  if (browserParts.every((name) => clean[name] === null)) return { totalMs: null, source: null, complete: false, ...clean };
  const floor = add(['networkMs', 'jitterBufferMs', 'decodeMs']);
  if (isNumber(captureToFrameMs) && captureToFrameMs >= floor - CLOCK_TOLERANCE_MS) {
    const totalMs = captureToFrameMs + (clean.displayMs ?? 0);
    if (totalMs <= MAX_PLAUSIBLE_LATENCY_MS) return { totalMs, source: 'capture', complete: true, ...clean };
  }
  return { totalMs: add([...browserParts, 'hostMs']), source: 'sum', complete: clean.hostMs !== null, ...clean };
}

// A capture timestamp in Unix milliseconds: the absolute-capture-time header extension carries
// NTP time, which browsers may hand over as it is or already moved to the Unix epoch.
export function captureTimeUnixMs(captureTimestamp) {
  if (!isNumber(captureTimestamp) || captureTimestamp <= 0) return null;
  return captureTimestamp >= NTP_THRESHOLD_MS ? captureTimestamp - NTP_TO_UNIX_MS : captureTimestamp;
}

// The time from capture to the frame leaving the decoder, from one entry of
// RTCRtpReceiver.getSynchronizationSources(): `timestamp` is when the browser last delivered a
// frame of that source (Unix ms), `captureTimestamp` when the host captured it on its own clock,
// and `senderCaptureTimeOffset` how far the capturing machine's clock is from the sender's, where
// a relay sits between them. Host and player clocks are taken to agree (NTP on both machines);
// when they do not, the result is dropped as implausible here or by latencyFigures.
// `clockOffsetMs` (sender minus player) is for when the two clocks' offset becomes known.
export function captureLatencyMs(source, clockOffsetMs = 0) {
  if (!source || typeof source !== 'object') return null;
  const captured = captureTimeUnixMs(source.captureTimestamp);
  if (captured === null || !isNumber(source.timestamp)) return null;
  const relayOffset = isNumber(source.senderCaptureTimeOffset) ? source.senderCaptureTimeOffset : 0;
  const offset = isNumber(clockOffsetMs) ? clockOffsetMs : 0;
  const elapsed = source.timestamp - (captured + relayOffset - offset);
  return elapsed >= 0 && elapsed <= MAX_PLAUSIBLE_LATENCY_MS ? elapsed : null;
}

// The most recent believable capture-to-decoder time among a receiver's sources.
export function latestCaptureLatencyMs(sources) {
  if (!Array.isArray(sources)) return null;
  let latest = null;
  for (const source of sources) {
    const elapsed = captureLatencyMs(source);
    if (elapsed !== null && (latest === null || source.timestamp > latest.timestamp)) latest = { timestamp: source.timestamp, elapsed };
  }
  return latest?.elapsed ?? null;
}

const ms = (value) => (value === null ? '—' : `${value.toFixed(0)}`);

// The overlay's latency line: "latency 48 ms = network 1 + buffer 20 + decode 3 + display 17 +
// host —". A total without the host's part says so with a leading "≥".
export function latencyLine(latency) {
  if (!latency || latency.totalMs === null) return 'latency —';
  const prefix = latency.complete ? '' : '≥';
  const total = `latency ${prefix}${latency.totalMs.toFixed(0)} ms`;
  const parts = `network ${ms(latency.networkMs)} + buffer ${ms(latency.jitterBufferMs)} + ` +
    `decode ${ms(latency.decodeMs)} + display ${ms(latency.displayMs)} + host ${ms(latency.hostMs)}`;
  return latency.source === 'capture' ? `${total} (capture clock)  ${parts}` : `${total} = ${parts}`;
}
