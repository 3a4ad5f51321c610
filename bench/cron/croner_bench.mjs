// The same measurement as cron_bench.cpp, with the croner package computing the activations.
// Usage: node croner_bench.mjs cases.json
import { readFileSync } from "node:fs";
import { Cron } from "croner";

const expr = JSON.parse(readFileSync(process.argv[2], "utf8"));
const from = new Date(expr.from);

// Computes `chain` activations (or gives up `chain` times); returns how many were found.
function walk(cron, chain, record) {
  let t = from;
  let found = 0;
  for (let i = 0; i < chain; i++) {
    const next = cron.nextRun(t);
    if (!next) {
      t = from;
      continue;
    }
    if (record) record.push(next.toISOString().replace(".000Z", "Z"));
    t = next;
    found++;
  }
  return found;
}

const out = { implementation: "croner", cases: [] };
for (const c of expr.cases) {
  // Both day fields restricted means either one matches, as in the scheduler.
  const cron = new Cron(c.pattern, { timezone: c.zone, paused: true, domAndDow: false });
  const activations = [];
  walk(cron, c.chain, activations);
  let reps = 1;
  let best = Infinity;
  let sink = 0;
  for (let round = 0; round < 5; ) {
    const start = process.hrtime.bigint();
    for (let r = 0; r < reps; r++) sink += walk(cron, c.chain, null);
    const ns = Number(process.hrtime.bigint() - start);
    if (ns < 2e8) {
      reps *= 2;
      continue;
    }
    best = Math.min(best, ns / (reps * c.chain));
    round++;
  }
  if (sink < 0) console.error(sink);
  out.cases.push({ name: c.name, ns_per_activation: best, activations });
}
console.log(JSON.stringify(out));
