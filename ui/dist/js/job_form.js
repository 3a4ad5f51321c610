// Creating and editing a job: every field of the job, a zone field that suggests IANA names, the
// command box of shell jobs or the request fields of HTTP jobs, the API's validation shown next to
// the field it concerns, and a live preview of the next activations in the job's zone and in the
// viewer's own time.

import {api, query} from './api.js';
import {h, fill, field, flash} from './dom.js';
import {describeError} from './messages.js';
import {formatLocal, formatWallClock, viewerZone} from './format.js';

const PREVIEW_COUNT = 5;
const PREVIEW_DELAY_MS = 250;
// The preview's own short words; the full explanation shows next to the field on saving.
const PREVIEW_PROBLEMS = {
  invalid_schedule: 'the schedule is not valid yet.',
  schedule_required: 'type a schedule.',
  invalid_timezone: 'the time zone is not known.',
  timezone_required: 'type a time zone.',
};
const METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];

function zoneNames() {
  let names = [];
  try {
    names = Intl.supportedValuesOf('timeZone');
  } catch {
    names = [];
  }
  return ['UTC', 'Local', ...names.filter((n) => n !== 'UTC')];
}

function numberInput(name, value, min) {
  return h('input', {type: 'number', name, inputmode: 'numeric', step: '1', min, value: String(value)});
}

// "Name: value" lines to an object; throws with the offending line.
function parseHeaders(text) {
  const out = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const colon = line.indexOf(':');
    if (colon <= 0) throw new Error(`Write each header as "Name: value" on its own line ("${line}" is not).`);
    out[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
  }
  return out;
}

function wholeNumber(text) {
  const t = String(text).trim();
  return /^-?\d+$/.test(t) ? Number(t) : NaN;
}

export function jobFormView(main, {id}) {
  const editing = Boolean(id);
  let stopped = false;
  let previewTimer = null;
  let previewSeq = 0;

  const f = {
    name: field('Name', h('input', {type: 'text', name: 'name', autocomplete: 'off', required: true})),
    schedule: field('Schedule', h('input', {type: 'text', name: 'schedule', autocomplete: 'off',
      spellcheck: 'false', placeholder: '*/5 * * * *', class: 'mono'}),
    'Five fields: minute, hour, day of month, month, day of week ("30 9 * * 1-5"), or @hourly, @daily, @weekly, @monthly, @every 90s.'),
    timezone: field('Time zone', h('input', {type: 'text', name: 'timezone', list: 'zone-names',
      autocomplete: 'off', spellcheck: 'false', value: viewerZone()}),
    'An IANA zone such as Europe/Berlin, or UTC, or Local for the daemon\'s machine.'),
    command: field('Command', h('textarea', {name: 'command', rows: 4, class: 'mono', spellcheck: 'false'}),
      'Run by /bin/sh -c in the daemon\'s working directory.'),
    method: field('Method', h('select', {name: 'method'}, METHODS.map((m) => h('option', {value: m}, m)))),
    url: field('URL', h('input', {type: 'url', name: 'url', autocomplete: 'off', placeholder: 'https://example.org/hook'})),
    headers: field('Headers', h('textarea', {name: 'headers', rows: 3, class: 'mono', spellcheck: 'false',
      placeholder: 'Content-Type: application/json'}), 'One "Name: value" per line.'),
    body: field('Body', h('textarea', {name: 'body', rows: 4, class: 'mono', spellcheck: 'false'})),
    timeout_sec: field('Time-out (seconds)', numberInput('timeout_sec', 300, 1)),
    retry_max: field('Retries', numberInput('retry_max', 0, 0), 'How many times a failed run is tried again.'),
    retry_backoff_sec: field('Retry back-off (seconds)', numberInput('retry_backoff_sec', 10, 0),
      'Doubles with every retry.'),
    overlap_policy: field('When a run is still going', h('select', {name: 'overlap_policy'},
      h('option', {value: 'skip'}, 'Skip the new run'),
      h('option', {value: 'allow'}, 'Run both at once'))),
  };
  const typeShell = h('input', {type: 'radio', name: 'type', value: 'shell', id: 'type-shell', checked: true});
  const typeHTTP = h('input', {type: 'radio', name: 'type', value: 'http', id: 'type-http'});
  const typeError = h('p', {class: 'field-error', id: 'type-error', hidden: true});
  const typeSet = h('fieldset', {class: 'field', 'aria-describedby': 'type-error'},
    h('legend', {}, 'Type'),
    h('label', {class: 'inline'}, typeShell, ' Shell command'),
    h('label', {class: 'inline'}, typeHTTP, ' HTTP request'),
    typeError);
  const enabled = h('input', {type: 'checkbox', name: 'enabled', id: 'job-enabled', checked: true});
  const shellPart = h('div', {class: 'group'}, f.command.el);
  const httpPart = h('div', {class: 'group', hidden: true}, h('div', {class: 'row2'}, f.method.el, f.url.el),
    f.headers.el, f.body.el);
  const formError = h('p', {class: 'error', role: 'alert', hidden: true});
  const submit = h('button', {type: 'submit'}, editing ? 'Save changes' : 'Create job');

  const previewZoneHead = h('th', {scope: 'col'}, 'Job\'s zone');
  const previewBody = h('tbody');
  const previewNote = h('p', {class: 'muted', id: 'preview-note'}, 'Type a schedule to see its next runs.');
  const previewTable = h('table', {class: 'compact', 'aria-label': 'Next runs', hidden: true},
    h('thead', {}, h('tr', {}, previewZoneHead, h('th', {scope: 'col'}, `Your time (${viewerZone()})`))),
    previewBody);
  const preview = h('section', {class: 'preview', 'aria-labelledby': 'preview-title'},
    h('h2', {id: 'preview-title'}, `Next ${PREVIEW_COUNT} runs`),
    h('div', {'aria-live': 'polite'}, previewNote, previewTable));

  function selectedType() {
    return typeHTTP.checked ? 'http' : 'shell';
  }

  function showType() {
    const http = selectedType() === 'http';
    shellPart.hidden = http;
    httpPart.hidden = !http;
  }
  typeShell.addEventListener('change', showType);
  typeHTTP.addEventListener('change', showType);

  function clearErrors() {
    for (const x of Object.values(f)) x.setError('');
    typeError.hidden = true;
    formError.hidden = true;
  }

  function showError(fieldName, text) {
    if (fieldName === 'type') {
      typeError.textContent = text;
      typeError.hidden = false;
      return typeShell;
    }
    if (fieldName === 'payload') fieldName = selectedType() === 'http' ? 'url' : 'command';
    const target = f[fieldName];
    if (target) {
      target.setError(text);
      return target.control;
    }
    formError.textContent = text;
    formError.hidden = false;
    return null;
  }

  async function updatePreview() {
    const seq = ++previewSeq;
    const schedule = f.schedule.control.value.trim();
    const timezone = f.timezone.control.value.trim();
    if (!schedule) {
      previewNote.textContent = 'Type a schedule to see its next runs.';
      previewBody.replaceChildren();
      previewTable.hidden = true;
      return;
    }
    try {
      const data = await api('GET', `/schedule/next${query({schedule, timezone, count: PREVIEW_COUNT})}`);
      if (seq !== previewSeq || stopped) return;
      previewZoneHead.textContent = `In ${data.timezone}`;
      previewNote.textContent = data.next.length ? '' : 'This schedule never fires.';
      fill(previewBody, data.next.map((n) => h('tr', {},
        h('td', {}, formatWallClock(n.in_zone)), h('td', {}, formatLocal(n.at)))));
      previewTable.hidden = data.next.length === 0;
    } catch (err) {
      if (seq !== previewSeq || stopped) return;
      previewBody.replaceChildren();
      previewTable.hidden = true;
      previewNote.textContent = `No preview: ${PREVIEW_PROBLEMS[err.code] || describeError(err).text}`;
    }
  }

  function schedulePreview() {
    clearTimeout(previewTimer);
    previewTimer = setTimeout(updatePreview, PREVIEW_DELAY_MS);
  }
  f.schedule.control.addEventListener('input', schedulePreview);
  f.timezone.control.addEventListener('input', schedulePreview);

  // The request body, or null after showing what is wrong with the form.
  function collect() {
    const body = {
      name: f.name.control.value,
      type: selectedType(),
      schedule: f.schedule.control.value,
      timezone: f.timezone.control.value,
      enabled: enabled.checked,
      overlap_policy: f.overlap_policy.control.value,
    };
    let ok = true;
    let first = null;
    for (const key of ['timeout_sec', 'retry_max', 'retry_backoff_sec']) {
      const n = wholeNumber(f[key].control.value);
      if (Number.isNaN(n)) {
        first = first || showError(key, 'Enter a whole number.');
        ok = false;
      } else {
        body[key] = n;
      }
    }
    if (body.type === 'shell') {
      body.payload = {command: f.command.control.value};
    } else {
      let headers = {};
      try {
        headers = parseHeaders(f.headers.control.value);
      } catch (err) {
        first = first || showError('headers', err.message);
        ok = false;
      }
      body.payload = {method: f.method.control.value, url: f.url.control.value.trim(), headers,
        body: f.body.control.value};
    }
    if (!ok && first) first.focus();
    return ok ? body : null;
  }

  async function onSubmit(ev) {
    ev.preventDefault();
    clearErrors();
    const body = collect();
    if (!body) return;
    submit.disabled = true;
    try {
      const job = editing
        ? await api('PUT', `/jobs/${encodeURIComponent(id)}`, body)
        : await api('POST', '/jobs', body);
      flash(editing ? `"${job.name}" saved.` : `"${job.name}" created.`);
      location.hash = '#/jobs';
    } catch (err) {
      const {field: name, text} = describeError(err);
      const control = showError(name, text);
      if (control) control.focus();
    } finally {
      submit.disabled = false;
    }
  }

  function load(job) {
    f.name.control.value = job.name;
    f.schedule.control.value = job.schedule;
    f.timezone.control.value = job.timezone;
    enabled.checked = job.enabled;
    f.timeout_sec.control.value = String(job.timeout_sec);
    f.retry_max.control.value = String(job.retry_max);
    f.retry_backoff_sec.control.value = String(job.retry_backoff_sec);
    f.overlap_policy.control.value = job.overlap_policy;
    typeHTTP.checked = job.type === 'http';
    typeShell.checked = job.type !== 'http';
    let payload = {};
    try { payload = JSON.parse(job.payload_json) || {}; } catch { payload = {}; }
    if (job.type === 'http') {
      // A method the list does not offer (PROPFIND, say) is added as it was stored, so saving the
      // form keeps it instead of falling back to the first option.
      const method = typeof payload.method === 'string' && payload.method ? payload.method : 'GET';
      if (![...f.method.control.options].some((o) => o.value === method)) {
        f.method.control.append(h('option', {value: method}, method));
      }
      f.method.control.value = method;
      f.url.control.value = payload.url || '';
      f.headers.control.value = Object.entries(payload.headers || {}).map(([k, v]) => `${k}: ${v}`).join('\n');
      f.body.control.value = payload.body || '';
    } else {
      f.command.control.value = typeof payload.command === 'string' ? payload.command : '';
    }
    showType();
    updatePreview();
  }

  const title = h('h1', {}, editing ? 'Edit job' : 'New job');
  fill(main,
    h('div', {class: 'view-head'}, title, h('a', {href: '#/jobs'}, 'Back to jobs')),
    h('div', {class: 'form-layout'},
      h('form', {class: 'job-form', novalidate: true, onsubmit: onSubmit},
        formError,
        f.name.el,
        typeSet,
        h('div', {class: 'row2'}, f.schedule.el, f.timezone.el),
        h('datalist', {id: 'zone-names'}, zoneNames().map((z) => h('option', {value: z}))),
        shellPart,
        httpPart,
        h('div', {class: 'row3'}, f.timeout_sec.el, f.retry_max.el, f.retry_backoff_sec.el),
        f.overlap_policy.el,
        h('div', {class: 'field'}, h('label', {class: 'inline'}, enabled, ' Enabled (runs on its schedule)')),
        h('div', {class: 'actions'}, submit, h('a', {class: 'button secondary', href: '#/jobs'}, 'Cancel'))),
      preview));

  if (editing) {
    api('GET', `/jobs/${encodeURIComponent(id)}`).then((job) => {
      if (stopped) return;
      title.textContent = `Edit ${job.name}`;
      load(job);
    }).catch((err) => {
      formError.textContent = `Could not load the job. ${describeError(err).text}`;
      formError.hidden = false;
    });
  }

  return () => {
    stopped = true;
    clearTimeout(previewTimer);
  };
}
