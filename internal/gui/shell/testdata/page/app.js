import { send, emit } from "./host.js";

// Host events: "echo" comes back as "delivered"; "theme" reports the root's
// system theme; "navigate" leaves the scheme; "call", "window" and "open"
// send that host message and report its answer or its rejection.
globalThis.__tavrelDeliver = (name, data) => {
  if (name === "echo") {
    emit("delivered", data);
  } else if (name === "theme") {
    emit("theme", document.documentElement.dataset.systemTheme || null);
  } else if (name === "navigate") {
    location.href = data;
  } else if (name === "call") {
    send({ call: data.id, args: data.args }).then(
      (result) => emit("answer", { result }),
      (error) => emit("answer", { error: String(error && error.message ? error.message : error) })
    );
  } else if (name === "window") {
    send({ window: data.op, args: data.args || [] }).then(
      (result) => emit("answer", { result }),
      (error) => emit("answer", { error: String(error && error.message ? error.message : error) })
    );
  } else if (name === "open") {
    send({ open: data }).then(
      (result) => emit("answer", { result }),
      (error) => emit("answer", { error: String(error && error.message ? error.message : error) })
    );
  }
  return true;
};

document.addEventListener("securitypolicyviolation", (e) => {
  emit("csp-violation", e.violatedDirective);
});

emit("ready", {
  page: location.pathname,
  theme: document.documentElement.dataset.systemTheme || null,
  languages: globalThis.__tavrelSystemLanguages === undefined ? "undefined" : globalThis.__tavrelSystemLanguages,
});
