// CPU time of processes read from /proc, for benchmarks that compare what a program and its
// helpers cost: a whole process tree added up by program name (the desktop program, its web view's
// processes, the session bus), or a Chromium's processes grouped by the kind of process (browser,
// renderer, GPU, network service, ...), since Chromium spreads one page's work over several.

import { readdirSync, readFileSync } from "node:fs";

const TICKS_PER_SECOND = 100;  // clock ticks per second of /proc's times on Linux

/**
 * Every process now: its id, its parent's, its program name and its user + system seconds.
 * @returns {{pid: number, ppid: number, name: string, seconds: number}[]}
 */
export function processes() {
  const list = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The program name in parentheses may hold spaces; the fields after it are fixed.
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      list.push({
        pid: Number(entry),
        ppid: Number(fields[1]),
        name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")),
        seconds: (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND,
      });
    } catch {
      // The process ended while the list was read.
    }
  }
  return list;
}

/** The processes of `all` that are `root` or below it. */
function tree(all, root) {
  const parents = new Map(all.map(({ pid, ppid }) => [pid, ppid]));
  return all.filter(({ pid }) => {
    for (let at = pid; at > 1; at = parents.get(at) ?? 0) if (at === root) return true;
    return false;
  });
}

/** User + system seconds of `root` and every process below it, by program name. */
export function cpuByProgram(root) {
  const byName = {};
  for (const { name, seconds } of tree(processes(), root)) byName[name] = (byName[name] ?? 0) + seconds;
  return byName;
}

/**
 * The CPU seconds `root`'s tree spent since `before` (a cpuByProgram reading), in total and by
 * program name.
 */
export function cpuSince(root, before) {
  const now = cpuByProgram(root);
  const spent = {};
  let total = 0;
  for (const [name, seconds] of Object.entries(now)) {
    spent[name] = seconds - (before[name] ?? 0);
    total += spent[name];
  }
  return { total, spent };
}

function kindOf(pid) {
  let command = "";
  try {
    command = readFileSync(`/proc/${pid}/cmdline`, "utf8");
  } catch {
    return "gone";
  }
  // A renderer rewrites its command line with spaces between the arguments, so either separates.
  const type = /--type=([^\0 ]+)/.exec(command)?.[1];
  if (!type) return command.includes("chrom") ? "browser" : "other";
  if (type === "utility") {
    const sub = /--utility-sub-type=([^\0 ]+)/.exec(command)?.[1] ?? "";
    return sub.includes("NetworkService") ? "network" : "utility";
  }
  return type === "gpu-process" ? "gpu" : type;
}

/**
 * CPU seconds so far of each kind of Chromium process at or below `root` (by default every
 * Chromium this script started).
 */
export function chromiumCpu(root = process.pid) {
  const seconds = {};
  for (const entry of tree(processes(), root)) {
    const kind = kindOf(entry.pid);
    if (kind !== "other") seconds[kind] = (seconds[kind] ?? 0) + entry.seconds;
  }
  return seconds;
}

/** Per-kind difference of two readings, in milliseconds per `count` messages; "all" sums them. */
export function cpuPerMessage(before, after, count) {
  const result = { all: 0 };
  for (const kind of new Set([...Object.keys(before), ...Object.keys(after)])) {
    const ms = (((after[kind] ?? 0) - (before[kind] ?? 0)) * 1000) / count;
    result[kind] = ms;
    result.all += ms;
  }
  return result;
}

/** The ids of the processes whose parent is `parent` and whose program name matches `pattern`. */
export function childrenNamed(parent, pattern) {
  return processes().filter(({ ppid, name }) => ppid === parent && pattern.test(name)).map(({ pid }) => pid);
}

/** The load average over 1, 5 and 15 minutes, as /proc/loadavg gives it. */
export const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
