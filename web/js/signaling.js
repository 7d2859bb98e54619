// The WebSocket to skylark-signal, shared by the player page and the host page.

export function signalingUrl(location = window.location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws`;
}

// Opens the socket. `onMessage(message)` gets each parsed JSON object; `onClose(event)` runs
// once when the socket ends (also when it never opened). Returns { send, close, socket }.
export function connectSignaling({ onOpen, onMessage, onClose }) {
  const socket = new WebSocket(signalingUrl());
  let closed = false;
  socket.addEventListener('open', () => onOpen?.());
  socket.addEventListener('message', (event) => {
    if (typeof event.data !== 'string') return;
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (message && typeof message.type === 'string') onMessage(message);
  });
  const finish = (event) => {
    if (closed) return;
    closed = true;
    onClose?.(event);
  };
  socket.addEventListener('close', finish);
  socket.addEventListener('error', finish);
  return {
    socket,
    send(message) {
      if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
    },
    close() {
      closed = true;
      socket.close();
    },
  };
}
