// The output viewer: a run's output in a monospace block that follows the run while it prints.
// It asks the daemon for the bytes after the last one it has (GET /runs/{id}/output?offset=N)
// until the run has ended and an answer brings nothing more. It keeps scrolling to the end unless
// the reader scrolled up, and it never holds more than the last SHOW_BYTES of the output: a longer
// one is cut at a line start, with a link that downloads the whole. Each show() takes a new token,
// and an answer that arrives for an older token is dropped, so a slow answer about one run never
// lands under another's title.

import {api, apiOutputPiece} from './api.js';
import {h, fill, setText} from './dom.js';
import {describeError} from './messages.js';
import {formatBytes, formatDuration, formatLocal} from './format.js';
import {statusBadge} from './jobs.js';

export const SHOW_BYTES = 1024 * 1024;
const POLL_MS = 400;
const RETRY_MS = 2000;
// How close to the end counts as "at the end" for following (a line or so).
const STICK_PX = 24;

export function outputViewer({onEnd} = {}) {
  const pre = h('pre', {class: 'output', tabindex: '0'});
  const state = h('p', {class: 'output-state muted', role: 'status'});
  const cutNote = h('p', {class: 'output-cut muted', hidden: true});
  const download = h('a', {class: 'button secondary', download: ''}, 'Download the whole output');
  const el = h('div', {class: 'output-viewer'},
    h('div', {class: 'output-tools'}, state, download), cutNote, pre);

  let token = 0;
  let timer = null;
  let stick = true;
  pre.addEventListener('scroll', () => {
    stick = pre.scrollHeight - pre.scrollTop - pre.clientHeight < STICK_PX;
  });

  function stop() {
    token += 1;
    clearTimeout(timer);
    timer = null;
  }

  // Shows runID's output from its start (or its last SHOW_BYTES), following it until it ends.
  // label names the block for assistive technology.
  function show(runID, label) {
    stop();
    const mine = token;
    const current = () => mine === token;
    download.href = `/api/runs/${encodeURIComponent(runID)}/output`;
    download.setAttribute('download', `${runID}.log`);
    download.setAttribute('aria-label', `Download the whole output of ${label}`);
    pre.setAttribute('aria-label', label);
    pre.replaceChildren();
    cutNote.hidden = true;
    setText(state, 'Loading the output…');
    stick = true;

    let offset = 0;
    let shown = 0;  // characters in pre
    let decoder = new TextDecoder('utf-8');
    let dropPartialLine = false;
    let printed = false;

    function markCut(why) {
      setText(cutNote, why);
      cutNote.hidden = false;
    }

    function append(text) {
      if (dropPartialLine) {
        const nl = text.indexOf('\n');
        if (nl < 0) return;
        text = text.slice(nl + 1);
        dropPartialLine = false;
      }
      if (!text) return;
      printed = true;
      if (shown + text.length <= SHOW_BYTES) {
        pre.append(text);
        shown += text.length;
        return;
      }
      // Over the limit: keep the last SHOW_BYTES characters, from a line start.
      let all = pre.textContent + text;
      let from = all.length - SHOW_BYTES;
      const nl = all.indexOf('\n', from);
      if (nl >= 0 && nl < all.length - 1) from = nl + 1;
      all = all.slice(from);
      pre.textContent = all;
      shown = all.length;
      markCut(`Showing the last ${formatBytes(SHOW_BYTES)} of the output.`);
    }

    async function step() {
      if (!current()) return;
      let piece;
      try {
        piece = await apiOutputPiece(runID, offset);
      } catch (err) {
        if (!current()) return;
        setText(state, `Could not load the output. ${describeError(err).text}`);
        if (err.status === 0) timer = setTimeout(step, RETRY_MS);
        return;
      }
      if (!current()) return;
      // Far behind a long output: only its end will be shown, so skip to it.
      if (piece.size !== null && piece.size - offset > SHOW_BYTES + piece.bytes.length) {
        offset = piece.size - SHOW_BYTES;
        decoder = new TextDecoder('utf-8');
        pre.replaceChildren();
        shown = 0;
        dropPartialLine = true;
        markCut(`Showing the last ${formatBytes(SHOW_BYTES)} of ${formatBytes(piece.size)}.`);
        step();
        return;
      }
      const start = piece.next - piece.bytes.length;
      if (start > offset) {
        // The daemon no longer had the bytes between (a successful run keeps only its tail).
        decoder = new TextDecoder('utf-8');
        markCut('Part of the output was not kept; the viewer shows what remains.');
      }
      append(decoder.decode(piece.bytes, {stream: true}));
      offset = piece.next;
      if (stick) pre.scrollTop = pre.scrollHeight;
      if (piece.ended && piece.bytes.length === 0) {
        append(decoder.decode());
        setText(state, printed ? 'The run has ended.' : 'The run has ended. It printed nothing.');
        if (onEnd) onEnd(runID);
        return;
      }
      if (!piece.ended) setText(state, 'Following the run as it prints…');
      // More is waiting when the answer was full or the run has ended; otherwise wait for it.
      const full = piece.bytes.length >= SHOW_BYTES;
      timer = setTimeout(step, piece.ended || full ? 0 : POLL_MS);
    }
    step();
  }

  return {el, show, stop};
}

// The page of one run's output (#/runs/{id}/output): the run's job, status and times above the
// viewer; they are read again when the run ends.
export function outputView(main, {id}) {
  const title = h('h1', {}, `Output of run ${id}`);
  const meta = h('p', {class: 'run-meta'});
  const error = h('p', {class: 'error', role: 'alert', hidden: true});
  let stopped = false;

  async function loadMeta() {
    try {
      const run = await api('GET', `/runs/${encodeURIComponent(id)}`);
      if (stopped) return;
      let name = run.job_id;
      try {
        name = (await api('GET', `/jobs/${encodeURIComponent(run.job_id)}`)).name;
      } catch {
        // the job may be gone; its id stands in
      }
      if (stopped) return;
      title.textContent = `Output of ${name}`;
      fill(meta, statusBadge(run.status), ' ',
        h('a', {href: `#/jobs/${encodeURIComponent(run.job_id)}/runs`}, `All runs of ${name}`),
        ` · run ${run.id} · scheduled ${formatLocal(run.scheduled_at)}`,
        typeof run.duration_ms === 'number' ? ` · took ${formatDuration(run.duration_ms)}` : '',
        run.error_msg ? ` · ${run.error_msg}` : '');
    } catch (err) {
      if (!stopped) {
        error.textContent = describeError(err).text;
        error.hidden = false;
      }
    }
  }

  const viewer = outputViewer({onEnd: loadMeta});
  fill(main,
    h('div', {class: 'view-head'}, title, h('a', {href: '#/runs'}, 'All runs')),
    meta, error,
    h('section', {class: 'output-box', 'aria-labelledby': 'output-page-title'},
      h('h2', {id: 'output-page-title', class: 'visually-hidden'}, 'Output'), viewer.el));
  loadMeta();
  viewer.show(id, `Output of run ${id}`);
  return () => {
    stopped = true;
    viewer.stop();
  };
}
