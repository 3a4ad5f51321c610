// Follows one run's output as a client does (GET /runs/{id}/output?offset=N every POLL ms) and
// prints how long each line took from the moment the job printed it (its own clock reading, the
// line's text) to the moment the follower had it. Usage: node follow.mjs BASE JOB_ID POLL_MS
const [base, jobID, pollText] = process.argv.slice(2);
const poll = Number(pollText);
const queued = await (await fetch(`${base}/jobs/${jobID}/run`, {method: 'POST'})).json();
let offset = 0;
let carry = '';
const delays = [];
for (;;) {
  const res = await fetch(`${base}/runs/${queued.run_id}/output?offset=${offset}`);
  const text = await res.text();
  const now = Date.now();
  offset = Number(res.headers.get('lurvik-next-offset'));
  carry += text;
  const lines = carry.split('\n');
  carry = lines.pop();
  for (const line of lines) {
    const printedMs = Number(line) / 1e6;
    if (Number.isFinite(printedMs) && printedMs > 0) delays.push(now - printedMs);
  }
  if (res.headers.get('lurvik-run-ended') === 'true' && text.length === 0) break;
  await new Promise((r) => setTimeout(r, poll));
}
delays.sort((a, b) => a - b);
const at = (q) => delays[Math.min(delays.length - 1, Math.ceil(q * delays.length) - 1)];
console.log(`poll ${poll} ms: ${delays.length} lines, median ${at(0.5).toFixed(0)} ms, ` +
  `max ${delays[delays.length - 1].toFixed(0)} ms (goal: every line within 1000 ms)`);
