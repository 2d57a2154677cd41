import { send, emit } from "./host.js";

// Host events: "echo" comes back as "delivered"; "navigate" leaves the
// scheme; "call" runs a call and reports its answer or its rejection.
globalThis.__tavrelDeliver = (name, data) => {
  if (name === "echo") {
    emit("delivered", data);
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
