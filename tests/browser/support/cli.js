// korvel-cli, the real program, for the tests that pair it with a page or the desktop program.

import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const CLI_BIN = process.env.KORVEL_CLI_BIN ?? path.join(ROOT, "build/cli/korvel-cli");
/** The code korvel-cli prints when the chat opens. */
export const CODE = /Verification code: (\d{6})/;

/**
 * korvel-cli with its output collected; `lineOut` and `lineErr` wait for a line that matches,
 * `events` are the JSON events of --json as they came.
 * @param {string[]} args
 */
export function startCli(args) {
  const child = spawn(CLI_BIN, args, { stdio: ["pipe", "pipe", "pipe"] });
  const output = { out: "", err: "" };
  const waiting = [];
  const check = () => {
    for (const wait of [...waiting]) {
      const match = output[wait.stream].match(wait.pattern);
      if (match) {
        waiting.splice(waiting.indexOf(wait), 1);
        wait.resolve(match);
      }
    }
  };
  child.stdout.on("data", (chunk) => {
    output.out += chunk;
    check();
  });
  child.stderr.on("data", (chunk) => {
    output.err += chunk;
    check();
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const wait = (stream, pattern) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`korvel-cli never wrote ${pattern}: ${JSON.stringify(output)}`)), 45000);
    waiting.push({ stream, pattern, resolve: (match) => {
      clearTimeout(timer);
      resolve(match);
    } });
    check();
  });
  return {
    child,
    output,
    exited,
    lineOut: (pattern) => wait("out", pattern),
    lineErr: (pattern) => wait("err", pattern),
    /** Waits for the JSON event named `name` (--json) and gives it parsed. */
    event: async (name) => JSON.parse((await wait("out", new RegExp(`^\\{"event":"${name}".*$`, "m")))[0]),
    say: (text) => child.stdin.write(`${text}\n`),
    /** Ends the program at once, if it still runs (after a failed test). */
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    },
  };
}
