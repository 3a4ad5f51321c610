// Prints both figures and their ratio per case, and fails when the activations differ or a case
// misses the 20x goal. Usage: node compare.mjs ours.json croner.json
import { readFileSync } from "node:fs";

const ours = JSON.parse(readFileSync(process.argv[2], "utf8"));
const theirs = JSON.parse(readFileSync(process.argv[3], "utf8"));
const goal = 20;
let failed = false;
const pad = (s, n) => String(s).padEnd(n);
console.log(
  pad("case", 24) + pad("lurvik ns", 12) + pad("croner ns", 12) + pad("speed-up", 10) + "activations",
);
for (const a of ours.cases) {
  const b = theirs.cases.find((c) => c.name === a.name);
  const same =
    a.activations.length === b.activations.length &&
    a.activations.every((t, i) => t === b.activations[i]);
  const ratio = b.ns_per_activation / a.ns_per_activation;
  let note = same ? `identical (${a.activations.length})` : "DIFFERENT";
  if (!same) {
    failed = true;
    const i = a.activations.findIndex((t, k) => t !== b.activations[k]);
    note += ` at #${i}: lurvik ${a.activations[i]} croner ${b.activations[i]}`;
  }
  if (ratio < goal) {
    failed = true;
    note += ` (below the ${goal}x goal)`;
  }
  console.log(
    pad(a.name, 24) +
      pad(a.ns_per_activation.toFixed(1), 12) +
      pad(b.ns_per_activation.toFixed(1), 12) +
      pad(ratio.toFixed(1) + "x", 10) +
      note,
  );
}
process.exit(failed ? 1 : 0);
