// The page's one road to its host: calls by identifier, events both ways,
// window operations and the system browser. In the desktop window the host
// is WebKitGTK's script message handler with a reply; in the page tests it
// is a binding of the test driver with the same message shapes.

const handlers = new Map();

function post(message) {
  const webkit = globalThis.webkit;
  const handler = webkit && webkit.messageHandlers && webkit.messageHandlers.tavrel;
  if (handler && typeof handler.postMessage === 'function') {
    return Promise.resolve(handler.postMessage(message));
  }
  if (typeof globalThis.__tavrelHost === 'function') {
    return Promise.resolve(globalThis.__tavrelHost(message));
  }
  return Promise.reject(new Error('no host for the page runtime'));
}

// The host's rejection may come as an Error, a bare text or another value;
// callers read the error's text from message alone.
function asError(reason) {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  if (reason && typeof reason.message === 'string') return new Error(reason.message);
  return new Error(String(reason));
}

function request(message) {
  return post(message).then(
    (value) => (value === undefined ? null : value),
    (reason) => {
      throw asError(reason);
    },
  );
}

export function call(id, ...args) {
  return request({ call: id >>> 0, args });
}

export function on(name, handler) {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  // A handler added twice is held twice, so that each off removes its own.
  const entry = { handler };
  set.add(entry);
  return () => {
    set.delete(entry);
    if (set.size === 0 && handlers.get(name) === set) handlers.delete(name);
  };
}

export function emit(name, data) {
  return request({ event: String(name), data: data === undefined ? null : data });
}

export function windowOp(op, ...args) {
  return request({ window: String(op), args });
}

export function openExternal(url) {
  return request({ open: String(url) });
}

// Host events arrive here; true tells the host that the page took the event.
function deliver(name, data) {
  const set = handlers.get(name);
  if (!set || set.size === 0) return false;
  for (const { handler } of [...set]) {
    try {
      handler(data);
    } catch (error) {
      console.error('Tavrel event handler failed', name, error);
    }
  }
  return true;
}

Object.defineProperty(globalThis, '__tavrelDeliver', {
  value: deliver,
  writable: false,
  configurable: false,
});
