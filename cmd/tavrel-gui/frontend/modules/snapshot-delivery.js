// The Snapshot receiver: one render and one acknowledgement in flight, the
// newest waiting Snapshot replacing an older one, shown revisions never
// decreasing. The acknowledgement is the host's delivery receipt: until it
// comes the host sends nothing more, so after a render that throws the
// receiver pulls the host's current Snapshot and acknowledges it, or the page
// would stay on the failed one for good.

export function revisionOf(snapshot) {
  const n = Number(snapshot && snapshot.revision);
  return Number.isFinite(n) ? n : 0;
}

export function createSnapshotReceiver({ render, acknowledge, pull, onError }) {
  let pending = null;
  let running = false;
  let lastRendered = -1;
  const report = (error) => {
    try {
      onError(error);
    } catch {
      // A failing error handler must not end the receiver.
    }
  };

  async function recover() {
    let current;
    try {
      current = pull ? await pull() : null;
    } catch (error) {
      report(error);
      return false;
    }
    if (!current) return false;
    const revision = revisionOf(current);
    if (pending && revisionOf(pending) > revision) return true;
    if (revision >= lastRendered) {
      try {
        await render(current);
        lastRendered = revision;
      } catch (error) {
        // The same fault again: acknowledge anyway so the next change comes.
        report(error);
      }
    }
    await acknowledge(revision);
    return true;
  }

  async function drain() {
    running = true;
    try {
      while (pending) {
        const snapshot = pending;
        pending = null;
        const revision = revisionOf(snapshot);
        if (revision < lastRendered) continue;
        try {
          await render(snapshot);
        } catch (error) {
          report(error);
          if (!(await recover())) return;
          continue;
        }
        lastRendered = revision;
        await acknowledge(revision);
      }
    } catch (error) {
      report(error);
    } finally {
      running = false;
    }
  }

  return {
    receive(snapshot) {
      if (!snapshot) return;
      const revision = revisionOf(snapshot);
      if (revision < lastRendered) return;
      if (pending && revision < revisionOf(pending)) return;
      pending = snapshot;
      if (!running) drain();
    },
    get lastRenderedRevision() {
      return lastRendered;
    },
  };
}
