// CPU time of every Chromium process this benchmark started, read from /proc and grouped by the
// kind of process (browser, renderer, network service, ...). The link's cost is spread over
// several processes, and on a loaded machine the CPU it takes is steadier than the rate it gets.

import { readdirSync, readFileSync } from "node:fs";

const TICKS_PER_SECOND = 100;

/** Every process, with its parent and CPU ticks. */
function processes() {
  const list = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // The command name in parentheses may hold spaces; the fields after it are fixed.
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      list.push({ pid: Number(name), ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // The process ended while the list was read.
    }
  }
  return list;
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

/** CPU seconds so far of each kind of Chromium process below `root`. */
export function chromiumCpu(root = process.pid) {
  const all = processes();
  const children = new Map();
  for (const entry of all) (children.get(entry.ppid) ?? children.set(entry.ppid, []).get(entry.ppid)).push(entry);
  const seconds = {};
  const visit = (pid) => {
    for (const child of children.get(pid) ?? []) {
      const kind = kindOf(child.pid);
      if (kind !== "other") seconds[kind] = (seconds[kind] ?? 0) + child.ticks / TICKS_PER_SECOND;
      visit(child.pid);
    }
  };
  visit(root);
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
