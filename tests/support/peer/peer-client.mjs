// Drives a peer process from JavaScript tests: spawn, request/reply by id, collected events.
import { spawn } from "node:child_process";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const peerPath = fileURLToPath(new URL("./peer.mjs", import.meta.url));

export class Peer {
  constructor() {
    this.proc = spawn(process.execPath, [peerPath], { stdio: ["pipe", "pipe", "inherit"] });
    this.pending = new Map();
    this.events = [];
    this.nextId = 1;
    this.exited = new Promise((resolve) => this.proc.on("exit", (code) => resolve(code)));
    this.proc.on("exit", (code) => {
      for (const { reject } of this.pending.values()) reject(new Error(`peer exited (${code})`));
      this.pending.clear();
    });
    readline.createInterface({ input: this.proc.stdout }).on("line", (line) => {
      const msg = JSON.parse(line);
      if (msg.event !== undefined) {
        this.events.push(msg);
        return;
      }
      const waiter = this.pending.get(msg.id);
      if (!waiter) throw new Error(`reply to unknown request: ${line}`);
      this.pending.delete(msg.id);
      if (msg.ok) waiter.resolve(msg.result);
      else waiter.reject(Object.assign(new Error(`${waiter.cmd}: ${msg.error}`), { errcode: msg.errcode }));
    });
  }

  request(cmd, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, cmd });
      this.proc.stdin.write(JSON.stringify({ ...params, id, cmd }) + "\n");
    });
  }

  async close() {
    if (this.proc.exitCode !== null) return;
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
    await this.exited;
    clearTimeout(timer);
  }
}
