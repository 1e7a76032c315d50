// Where a page's main thread spent its time, from a Chromium trace: self time by trace event,
// so that style, layout, paint and script stand apart (a CPU profile shows rendering only as
// "(program)").

const TOP = 14;

/**
 * The renderer process that a page's marker came from: the page writes `marker` with
 * console.timeStamp while the trace runs.
 * @param {Array<object>} events
 * @param {string} marker
 * @returns {number|undefined}
 */
export function processOf(events, marker) {
  return events.find((event) => event.name === "TimeStamp" && event.args?.data?.message === marker)?.pid;
}

/**
 * Self time by event name on one process's main thread; nested events are taken out of the time
 * of the event that contains them.
 * @param {Array<object>} events
 * @param {number} pid
 * @returns {string}
 */
export function summarizeTrace(events, pid) {
  const main = events.find((event) => event.pid === pid && event.ph === "M" && event.name === "thread_name" && event.args.name === "CrRendererMain");
  if (!main) return "  (no main thread in the trace)";
  const spans = events
    .filter((event) => event.pid === pid && event.tid === main.tid && event.ph === "X" && event.dur > 0)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  let busy = 0;
  for (const span of spans) {
    while (stack.length > 0 && stack.at(-1).end <= span.ts) stack.pop();
    const parent = stack.at(-1);
    if (parent) parent.self -= Math.min(span.dur, parent.end - span.ts);
    else busy += span.dur;
    const entry = { name: span.name, end: span.ts + span.dur, self: span.dur };
    stack.push(entry);
    // Added once its children are known: the entry's self time is read when the totals are made.
    (self.get(span.name) ?? self.set(span.name, []).get(span.name)).push(entry);
  }
  const totals = [...self].map(([name, entries]) => [name, entries.reduce((sum, entry) => sum + entry.self, 0)]);
  const lines = totals.sort((a, b) => b[1] - a[1]).slice(0, TOP)
    .map(([name, us]) => `  ${(us / 1000).toFixed(0).padStart(7)} ms ${((100 * us) / busy).toFixed(1).padStart(5)} %  ${name}`);
  return [`main thread busy ${(busy / 1000).toFixed(0)} ms; self time by trace event:`, ...lines].join("\n");
}
