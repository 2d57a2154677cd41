// The page end of the host's messages, as small as the test needs.
export function send(msg) {
  return globalThis.webkit.messageHandlers.tavrel.postMessage(msg);
}
export function emit(event, data) {
  return send({ event, data });
}
