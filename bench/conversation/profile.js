// Where a page's time went, from a CDP CPU profile: self time by function and by script, and
// total time (the function and what it called) by function.

const TOP = 15;

/** "name file:line" for a call frame; the engine's own entries keep their bracketed names. */
function frameName({ functionName, url, lineNumber }) {
  if (!url) return functionName || "(anonymous)";
  const file = url.replace(/^.*\/(modules\/)?/, "");
  return `${functionName || "(anonymous)"} ${file}:${lineNumber + 1}`;
}

function fileName({ functionName, url }) {
  if (!url) return functionName.startsWith("(") ? functionName : "(native)";
  return url.replace(/^.*\/(modules\/)?/, "");
}

/**
 * @param {{nodes: Array<object>, samples: number[], timeDeltas: number[], startTime: number, endTime: number}} profile
 * @returns {string} a few tables, milliseconds and shares of the profiled time
 */
export function summarize(profile) {
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const parent = new Map();
  for (const node of profile.nodes) for (const child of node.children ?? []) parent.set(child, node.id);

  // Each sample's time is the delta to the next one.
  const selfUs = new Map();
  profile.samples.forEach((id, i) => {
    const delta = profile.timeDeltas[i + 1] ?? 0;
    selfUs.set(id, (selfUs.get(id) ?? 0) + delta);
  });
  const totalUs = [...selfUs.values()].reduce((a, b) => a + b, 0);

  const self = new Map();
  const files = new Map();
  const total = new Map();
  for (const [id, us] of selfUs) {
    const frame = byId.get(id).callFrame;
    const name = frameName(frame);
    self.set(name, (self.get(name) ?? 0) + us);
    const file = fileName(frame);
    files.set(file, (files.get(file) ?? 0) + us);
    // Every function on the stack, once each however deep the recursion.
    const seen = new Set();
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const onStack = frameName(byId.get(at).callFrame);
      if (onStack === "(root)" || seen.has(onStack)) continue;
      seen.add(onStack);
      total.set(onStack, (total.get(onStack) ?? 0) + us);
    }
  }

  const table = (title, map) => {
    const lines = [...map].sort((a, b) => b[1] - a[1]).slice(0, TOP)
      .map(([name, us]) => `  ${(us / 1000).toFixed(0).padStart(7)} ms ${((100 * us) / totalUs).toFixed(1).padStart(5)} %  ${name}`);
    return [title, ...lines].join("\n");
  };
  return [
    `profiled ${(totalUs / 1000).toFixed(0)} ms`,
    table("self time by script:", files),
    table("self time by function:", self),
    table("total time by function:", total),
  ].join("\n");
}
