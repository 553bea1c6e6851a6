// The script of the panel, sign-in and update pages. Everything is drawn from the last view the
// program gave to bw.render; the page keeps only which sub-view is open and which row was copied.
(function() {
'use strict';

const page = document.body.dataset.page;
const root = document.getElementById('root');

const st = {
  view: null,
  upd: null,
  settings: false,
  accountsOpen: false,
  confirm: null,  // {id, title}
  menu: null,     // {id, x, y}
  copied: null,
};
let copiedTimer = 0;
let menuEl = null;

function post(msg) {
  const wv = window.chrome && window.chrome.webview;
  if (wv) wv.postMessage(JSON.stringify(msg));
}

// ---- elements ----

// h('button.row.acct', {onclick, title, ...}, child...): children are nodes, texts or falsy.
function h(spec, attrs, ...kids) {
  const [tag, ...classes] = spec.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  if (tag === 'button') el.type = 'button';
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'act')
      el.act = v;
    else if (k === 'ctx')
      el.ctx = v;
    else if (k === 'disabled')
      el.disabled = true;
    else
      el.setAttribute(k, v === true ? '' : String(v));
  }
  add(el, kids);
  return el;
}
function add(el, kids) {
  for (const k of kids.flat(Infinity)) {
    if (k === undefined || k === null || k === false || k === '') continue;
    el.append(k instanceof Node ? k : document.createTextNode(String(k)));
  }
}

const SVG = 'http://www.w3.org/2000/svg';
const PATHS = {
  chevron: 'M4 6l4 4 4-4',
  up: 'M4 10l4-4 4 4',
  phone: 'M5.5 1.5h5a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-11a1 1 0 0 1 1-1zM7 12.5h2',
  laptop: 'M3 3.5h10v7H3zM1 12.5h14',
  pc: 'M1.5 2.5h13v8h-13zM6 13.5h4M8 10.5v3',
  server: 'M2.5 2.5h11v4h-11zM2.5 9.5h11v4h-11zM5 4.5h.01M5 11.5h.01',
  web:
      'M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13zM1.5 8h13M8 1.5c2 2 2 11 0 13M8 1.5c-2 2-2 11 0 13',
  arrow: 'M5 11l6-6M6 5h5v5',
  link: 'M6.5 9.5l3-3M7 4.5l1-1a2.5 2.5 0 0 1 3.5 3.5l-1 1M9 11.5l-1 1A2.5 2.5 0 0 1 4.5 9l1-1',
  alert: 'M8 1.5l7 12.5H1zM8 6v3.5M8 11.5v.5',
  add: 'M8 3v10M3 8h10',
  out: 'M6 2.5H3v11h3M10 5l3 3-3 3M13 8H6',
};
function icon(name) {
  const s = document.createElementNS(SVG, 'svg');
  s.setAttribute('class', 'icon');
  s.setAttribute('viewBox', '0 0 16 16');
  s.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS(SVG, 'path');
  p.setAttribute('d', PATHS[name]);
  p.setAttribute('stroke-linecap', 'round');
  p.setAttribute('stroke-linejoin', 'round');
  s.append(p);
  return s;
}
function mark() {
  const s = document.createElementNS(SVG, 'svg');
  s.setAttribute('class', 'mark');
  s.setAttribute('viewBox', '0 0 24 24');
  s.setAttribute('aria-hidden', 'true');
  const ring = document.createElementNS(SVG, 'path');
  ring.setAttribute(
      'd', 'M12 2a10 10 0 1 0 0 20a10 10 0 1 0 0-20zm0 4a6 6 0 1 1 0 12a6 6 0 1 1 0-12z');
  ring.setAttribute('fill-rule', 'evenodd');
  const bar = document.createElementNS(SVG, 'rect');
  bar.setAttribute('class', 'rule');
  bar.setAttribute('x', '10');
  bar.setAttribute('y', '9');
  bar.setAttribute('width', '4');
  bar.setAttribute('height', '6');
  bar.setAttribute('rx', '1');
  s.append(ring, bar);
  return s;
}
const brandTile = (large) => h(large ? 'span.tile.brand.large' : 'span.tile.brand', {}, mark());
const accountTile = (a) =>
    h(a.managed ? 'span.tile.neutral' : 'span.tile', {'aria-hidden': 'true'}, a.initial || '?');
const spinner = () => h('span.spinner', {'aria-hidden': 'true'});
const dot = (kind) => h('span.dot.' + kind, {'aria-hidden': 'true'});

function row(cls, attrs, lead, main, trail) {
  const tag = attrs && (attrs.act || attrs.ctx) ? 'button' : 'div';
  return h(
      tag + '.row' + cls, attrs, h('span.lead', {}, lead), h('span.main', {}, main),
      h('span.trail', {}, trail));
}
const titles =
    (title, sub,
     subCls) => [h('span.title', {}, title), sub ? h('span.sub' + (subCls || ''), {}, sub) : null];

// ---- small helpers ----

const signedInAccount = (v) => (v.phase === 'signed-in' && v.account ? v.account : null);
const signInActive = (v) => !!(v.sign_in && v.sign_in.state && v.sign_in.state !== 'idle');
const plural = (n, one, many) => (n === 1 ? one : many);

function copy(key, text) {
  post({cmd: 'copy', text: text});
  st.copied = key;
  clearTimeout(copiedTimer);
  copiedTimer = setTimeout(() => {
    st.copied = null;
    draw();
  }, 1200);
}
const copiedOr = (key, text) => (st.copied === key ? 'Copied' : text);

// ---- panel ----

function accountRow(v) {
  const acct = signedInAccount(v);
  const opens = !!acct || v.accounts.length > 0 || v.can_switch;
  let lead;
  let main;
  if (acct) {
    lead = accountTile(acct);
    main = titles(acct.title, acct.subtitle);
  } else {
    let sub;
    if (v.phase === 'no-service')
      sub = 'The Ostrel service is not running';
    else if (v.phase === 'starting')
      sub = 'Starting…';
    else if (v.accounts.length > 0)
      sub = 'Not connected to a Network';
    else
      sub = 'Not signed in';
    lead = brandTile(false);
    main = titles('Ostrel', sub);
  }
  const attrs = {};
  if (opens) {
    attrs.act = () => {
      st.accountsOpen = !st.accountsOpen;
    };
    attrs['aria-expanded'] = st.accountsOpen ? 'true' : 'false';
    if (acct) attrs.ctx = (e) => openMenu(acct, e);
  }
  return row('.acct', attrs, lead, main, opens ? icon(st.accountsOpen ? 'up' : 'chevron') : null);
}

function accountList(v) {
  const acct = signedInAccount(v);
  const others = v.accounts.filter((a) => !(acct && (a.active || a.id === acct.id)));
  const list = h('div.acctlist', {});
  for (const a of others) {
    list.append(
        row('.acctitem', {
          title: 'Connect to ' + a.title,
          act: () => {
            if (v.can_switch) post({cmd: 'switch', id: a.id});
            st.accountsOpen = false;
          },
          ctx: (e) => openMenu(a, e),
        },
            accountTile(a), titles(a.title, a.subtitle),
            v.can_switch && a.shortcut ? h('kbd', {}, a.shortcut) : null));
  }
  if (v.can_switch && v.phase !== 'no-service') {
    list.append(
        row('', {
          act: () => {
            st.accountsOpen = false;
            post({cmd: 'sign-in'});
          },
        },
            icon('add'), h('span', {}, 'Add Network…')));
  }
  if (acct) {
    list.append(
        row('', {
          act: () => {
            st.confirm = {id: acct.id, title: acct.title};
            st.accountsOpen = false;
          },
        },
            icon('out'), h('span', {}, 'Sign out of ' + acct.title + '…')));
  }
  return list;
}

function openMenu(a, e) {
  st.menu = {account: a, x: e.clientX, y: e.clientY};
}

function contextMenu(v) {
  const a = st.menu.account;
  const items = [];
  if (!a.active && v.can_switch) {
    items.push(
        h('button.row', {
          role: 'menuitem',
          act: () => {
            st.menu = null;
            st.accountsOpen = false;
            post({cmd: 'switch', id: a.id});
          },
        },
          'Switch to ' + a.title));
  }
  items.push(
      h('button.row', {
        role: 'menuitem',
        act: () => {
          st.menu = null;
          st.accountsOpen = false;
          st.confirm = {id: a.id, title: a.title};
        },
      },
        'Sign out of ' + a.title + '…'));
  const m = h('div.menu', {role: 'menu', 'aria-label': a.title}, items);
  m.style.left = st.menu.x + 'px';
  m.style.top = st.menu.y + 'px';
  return m;
}

// Keeps the open menu at least 8 px inside the panel.
function fitMenu() {
  if (!menuEl) return;
  const r = menuEl.getBoundingClientRect();
  const w = document.documentElement.clientWidth;
  const hgt = document.documentElement.clientHeight;
  const x = Math.max(8, Math.min(st.menu.x, w - r.width - 8));
  const y = Math.max(8, Math.min(st.menu.y, hgt - r.height - 8));
  menuEl.style.left = x + 'px';
  menuEl.style.top = y + 'px';
}

function confirmBody(c) {
  return h(
      'div.block', {}, h('h2', {}, 'Sign out of ' + c.title + '?'),
      h('p', {},
        'This PC leaves ' + c.title + ' and its Device is removed there. ' +
            'You can sign in again at any time.'),
      h('div.actions', {},
        h('button.btn.primary', {
          act: () => {
            st.confirm = null;
            post({cmd: 'remove-account', id: c.id});
          }
        },
          'Sign out'),
        h('button.btn', {
          act: () => {
            st.confirm = null;
          }
        },
          'Cancel')));
}

function offerBody(v) {
  const o = v.offer;
  const heading = o.partner ? 'Add a Network' : 'Sign in to Ostrel';
  if (o.sign_out_first) {
    const acct = v.account;
    const name = acct && acct.title ? acct.title : 'a Network';
    return h(
        'div.block', {}, h('h2', {}, heading),
        h('p', {},
          'This PC is signed in to ' + name + '. This version of the Ostrel service ' +
              'holds one Network at a time: sign out first, then open the link again.'),
        h('div.actions', {},
          h('button.btn.primary', {act: () => post({cmd: 'dismiss-offer'})}, 'OK')));
  }
  const text = o.partner ?
      'A link asks to connect this PC to a Network managed by ' + o.partner + '.' :
      'A link asks to sign this PC in to Ostrel.';
  return h(
      'div.block', {}, h('h2', {}, heading),
      h('p', {}, text + ' Nothing changes until you approve it.'),
      v.can_switch && v.phase === 'signed-in' ? h('p', {}, 'Your other Networks stay signed in.') :
                                                null,
      h('div.actions', {},
        h('button.btn.primary', {act: () => post({cmd: 'accept-offer'})}, 'Continue'),
        h('button.btn', {act: () => post({cmd: 'dismiss-offer'})}, 'Cancel')));
}

const placeholders = () => h('div', {'aria-hidden': 'true'}, h('div.ph'), h('div.ph'), h('div.ph'));

function connectRow(v) {
  const title = v.account && v.account.title ? v.account.title : 'your Network';
  let lead;
  let heading;
  let line;
  if (v.switching) {
    lead = spinner();
    heading = 'Switching…';
    line = 'To ' + v.switching + '.';
  } else if (v.connected) {
    lead = dot('online.big');
    heading = 'Connected';
    line = 'This PC reaches ' + title + '.';
  } else if (v.connecting) {
    lead = spinner();
    heading = 'Connecting…';
    line = 'Joining ' + title + '.';
  } else {
    lead = dot('hollow.big');
    heading = 'Not connected';
    line = 'Turn on to reach Devices and Services.';
  }
  const on = v.connected || v.connecting;
  const sw = h('button.switch', {
    role: 'switch',
    'aria-checked': on ? 'true' : 'false',
    'aria-label': 'Connect',
    disabled: !!v.switching,
    act: () => post({cmd: 'connect', on: !on}),
  });
  return row('.connect', {}, lead, titles(heading, line), sw);
}

function thisPCRow(v) {
  if (!v.address && !v.device_name) return null;
  return row(
      v.connected ? '.thispc' : '.thispc.dim', {
        disabled: !v.address,
        act: () => copy('self', v.address),
      },
      icon('pc'), titles('This PC', v.device_name),
      h('span.mono', {}, copiedOr('self', v.address)));
}

const OS_ICONS = {
  ios: 'phone',
  android: 'phone',
  macos: 'laptop',
  darwin: 'laptop',
  windows: 'pc'
};

function deviceRow(d, i) {
  let word;
  let kind;
  if (!d.online)
    [word, kind] = ['Offline', 'offline'];
  else if (d.connection === 'direct')
    [word, kind] = ['Direct', 'direct'];
  else if (d.connection === 'relayed')
    [word, kind] = ['Relayed', 'relayed'];
  else
    [word, kind] = ['Online', 'online'];
  const key = 'device:' + i;
  return row('.device', {act: () => copy(key, d.address)}, icon(OS_ICONS[d.os] || 'server'), [
    h('span.title', {}, d.name),
    h('span.sub', {}, h('span.status', {}, dot(kind), word), ' · ',
      h('span.mono', {}, copiedOr(key, d.address)))
  ]);
}

function serviceRow(s, i) {
  const key = 'service:' + i;
  if (s.url) {
    return row(
        '.service', {
          act: () => post({cmd: 'open-url', url: 'http://' + (s.dns_name || s.name)}),
          ctx: () => copy(key, s.url),
        },
        icon('web'), h('span.title', {}, s.name), st.copied === key ? 'Copied' : icon('arrow'));
  }
  return row(
      '.service', {act: () => copy(key, s.address)}, icon('link'),
      [h('span.title', {}, s.name), h('span.sub.mono', {}, copiedOr(key, s.address))]);
}

function showAll(v, more, shown, one, many) {
  if (!(more > 0) || !v.console) return null;
  const n = more + shown;
  return row(
      '.more', {act: () => post({cmd: 'open-console'})}, null,
      h('span', {}, 'Show all ' + n + ' ' + plural(n, one, many) + '…'));
}

function lists(v) {
  const el = h('div.lists', {});
  el.append(
      h('div.head', {}, h('h3', {}, 'Devices'),
        v.devices_total > 0 ?
            h('span.caption', {}, v.devices_online + ' of ' + v.devices_total + ' online') :
            null));
  if (v.devices.length) {
    v.devices.forEach((d, i) => el.append(deviceRow(d, i)));
  } else {
    el.append(
        h('p.note', {}, 'No other Devices yet.' + (v.console ? ' Add one from the console.' : '')));
  }
  add(el, [showAll(v, v.more_devices, v.devices.length, 'Device', 'Devices')]);
  el.append(h('div.head', {}, h('h3', {}, 'Services')));
  if (v.services.length) {
    v.services.forEach((s, i) => el.append(serviceRow(s, i)));
  } else {
    el.append(h('p.note', {}, 'No Services you can open yet.'));
  }
  add(el, [showAll(v, v.more_services, v.services.length, 'Service', 'Services')]);
  return el;
}

function settingsView(v) {
  const out = [];
  if (v.phase === 'signed-in') {
    out.push(
        row('', {}, null,
            titles(
                'Allow incoming connections',
                v.allow_incoming ? 'Other Devices can open connections to this PC.' :
                                   'Other Devices cannot open connections to this PC.'),
            h('button.switch', {
              role: 'switch',
              'aria-checked': v.allow_incoming ? 'true' : 'false',
              'aria-label': 'Allow incoming connections',
              act: () => post({cmd: 'allow-incoming', on: !v.allow_incoming}),
            })));
  }
  out.push(row(
      '', {}, null,
      titles(
          'Start at sign-in',
          'Windows starts Ostrel when you sign in. Turn this off in Settings › Apps › Startup.')));
  const version = st.upd && st.upd.current ? st.upd.current : v.version;
  out.push(
      h('div.block', {}, h('span.title', {}, 'Ostrel ' + version),
        h('span', {},
          h('button.btn.link', {act: () => post({cmd: 'licenses'})}, 'Open-source licences')),
        h('span', {},
          h('button.btn', {act: () => post({cmd: 'check-updates'})}, 'Check for updates'))));
  return h('div.settings', {}, out);
}

function footer(v) {
  const f = h('div.foot', {});
  const u = st.upd;
  if (u && u.version && (u.state === 'idle' || u.state === 'available')) {
    f.append(
        row('', {act: () => post({cmd: 'show-update'})}, icon('up'),
            h('span', {}, 'Update to ' + u.version + '…')));
  }
  if (v.console && v.phase === 'signed-in') {
    f.append(
        row('', {act: () => post({cmd: 'open-console'})}, icon('arrow'),
            h('span', {}, 'Open console')));
  }
  f.append(
      row('', {act: toggleSettings}, null, h('span', {}, st.settings ? 'Back' : 'Settings…'),
          h('kbd', {}, st.settings ? 'Esc' : 'Ctrl+,')));
  f.append(
      row('', {act: () => post({cmd: 'quit'})}, null, h('span', {}, 'Quit Ostrel'),
          h('kbd', {}, 'Ctrl+Q')));
  return f;
}

function toggleSettings() {
  st.settings = !st.settings;
  st.accountsOpen = false;
  st.confirm = null;
}

function panelBody(v) {
  if (st.confirm) return confirmBody(st.confirm);
  if (v.offer) return offerBody(v);
  if (v.phase === 'no-service') {
    return h(
        'div.block', {}, h('p.error', {}, icon('alert'), h('span', {}, v.error || '')),
        h('div.actions', {},
          h('button.btn.primary', {act: () => post({cmd: 'retry'})}, 'Try again')));
  }
  if (v.phase === 'starting') return placeholders();
  if (signInActive(v)) return signInBlock(v, false);
  if (v.phase === 'signed-out') {
    const n = v.accounts.length;
    if (n > 0) {
      return h(
          'div.block', {}, h('h2', {}, 'Choose a Network'),
          h('p', {},
            'This PC is signed in to ' + n + ' ' + plural(n, 'Network', 'Networks') +
                '. Choose one to connect.'),
          h('div.actions', {},
            h('button.btn.primary', {
              act: () => {
                st.accountsOpen = true;
              }
            },
              'Show Networks'),
            h('button.btn', {act: () => post({cmd: 'sign-in'})}, 'Add Network…')));
    }
    return h(
        'div.block', {}, h('h2', {}, 'Sign this PC in to your Network.'),
        h('p', {},
          'Your Devices reach each other directly; the rest of the internet stays as it is.'),
        h('div.actions', {},
          h('button.btn.primary', {act: () => post({cmd: 'sign-in'})}, 'Sign in…')));
  }
  const out = [connectRow(v), thisPCRow(v)];
  if (v.switching || (v.connecting && !v.connected))
    out.push(placeholders());
  else if (v.connected)
    out.push(lists(v));
  else if (v.error)
    out.push(h('p.note.error', {}, icon('alert'), h('span', {}, v.error)));
  return out;
}

function drawPanel(v) {
  const parts = [accountRow(v)];
  if (st.accountsOpen) parts.push(accountList(v));
  parts.push(st.settings ? settingsView(v) : panelBody(v));
  parts.push(footer(v));
  menuEl = st.menu ? contextMenu(v) : null;
  parts.push(menuEl);
  root.replaceChildren();
  add(root, parts);
  fitMenu();
  requestAnimationFrame(() => {
    let hidden = 0;
    for (const l of root.querySelectorAll('.lists')) hidden += l.scrollHeight - l.clientHeight;
    post({cmd: 'size', height: Math.ceil(root.scrollHeight + hidden)});
  });
}

// ---- sign-in ----

function signInBlock(v, onPage) {
  const s = v.sign_in;
  const H = onPage ? 'h1' : 'h2';
  const out = [
    h(H, {}, 'Sign in to Ostrel'),
    h('p.caption', {}, s.partner ? 'Managed by ' + s.partner : 'This PC joins your Network')
  ];
  const buttons = [];
  if (s.state === 'code') {
    out.push(h(
        'p', {},
        s.prefilled ? 'The page that opened shows this code. Check that it matches, then approve.' :
                      'Sign in on the page that opened, then enter this code.'));
    const code = s.code || '';
    out.push(h(
        'div.coderow', {},
        h('span.code', {role: 'img', 'aria-label': Array.from(code).join(' ')}, code),
        s.prefilled ? null :
                      h('button.btn', {act: () => copy('code', code)}, copiedOr('code', 'Copy'))));
    out.push(h('p.wait', {}, spinner(), 'Waiting for approval' + (s.host ? ' at ' + s.host : '')));
    buttons.push(
        h('button.btn.primary', {act: () => post({cmd: 'open-url', url: s.url || ''})},
          'Open the page again'));
    buttons.push(h('button.btn', {act: () => post({cmd: 'cancel-sign-in'})}, 'Cancel'));
  } else if (s.state === 'failed') {
    out.push(h('p.error', {role: 'alert'}, icon('alert'), h('span', {}, s.message || '')));
    buttons.push(
        h('button.btn.primary', {act: () => post({cmd: 'sign-in-again'})}, 'Get a new code'));
    buttons.push(
        h('button.btn', {act: () => post({cmd: 'cancel-sign-in'})}, onPage ? 'Close' : 'Cancel'));
  } else if (s.state === 'connecting') {
    out.push(h('p.wait', {}, spinner(), 'Approved. Connecting this PC…'));
  } else {
    out.push(h('p.wait', {}, spinner(), 'Asking for a code…'));
    buttons.push(h('button.btn', {act: () => post({cmd: 'cancel-sign-in'})}, 'Cancel'));
  }
  return h('div.block.signin', {}, out, buttons.length ? h('div.actions', {}, buttons) : null);
}

function drawSignIn(v) {
  if (!signInActive(v)) {
    root.replaceChildren();
    return;
  }
  root.replaceChildren(h('div.hero', {}, brandTile(true)), signInBlock(v, true));
  requestAnimationFrame(() => post({cmd: 'size', height: Math.ceil(root.scrollHeight)}));
}

// ---- update ----

const mb = (n) => ((n || 0) / 1048576).toFixed(1) + ' MB';

function drawUpdate(u) {
  const s = u.state;
  const btn = (cls, cmd, text) => h('button.btn' + cls, {act: () => post({cmd: cmd})}, text);
  let heading;
  const out = [];
  const buttons = [];
  if (s === 'available') {
    heading = 'A new version of Ostrel is available';
    out.push(h('p', {}, 'Ostrel ' + u.version + (u.size > 0 ? ' (' + mb(u.size) + ')' : '')));
    out.push(h('p.caption', {}, 'You have Ostrel ' + u.current + '.'));
    if (u.notes && u.notes.length) {
      out.push(h('h2', {}, 'What\'s new'));
      out.push(h('ul.notes', {}, u.notes.map((n) => h('li', {}, n))));
    }
    if (u.message) out.push(h('p.error', {role: 'alert'}, icon('alert'), h('span', {}, u.message)));
    buttons.push(
        btn('.primary', 'update-now', 'Update now'), btn('', 'update-later', 'Later'),
        btn('', 'update-skip', 'Skip this version'));
  } else if (s === 'downloading') {
    heading = 'Updating Ostrel';
    out.push(
        h('p', {},
          'Downloading Ostrel ' + u.version + '. The package is checked against ' +
              'the update signature before it is installed.'));
    const bar = h('progress', {'aria-label': 'Download'});
    bar.max = u.size > 0 ? u.size : 1;
    bar.value = Math.min(u.done || 0, bar.max);
    out.push(bar, h('p.caption', {}, mb(u.done) + ' of ' + mb(u.size)));
    buttons.push(btn('', 'update-cancel', 'Cancel'));
  } else if (s === 'installing') {
    heading = 'Updating Ostrel';
    out.push(
        h('p', {},
          'Windows asks for your permission to install. ' +
              'Ostrel closes and opens again when it is done.'));
    out.push(h('p.wait', {}, spinner(), 'Installing…'));
  } else if (s === 'checking') {
    heading = 'Checking for updates';
    out.push(h('p.wait', {}, spinner(), 'Looking for a new version of Ostrel…'));
  } else if (s === 'up-to-date') {
    heading = 'Ostrel is up to date';
    out.push(h('p', {}, 'You have the latest version, Ostrel ' + u.current + '.'));
    buttons.push(btn('.primary', 'update-close', 'OK'));
  } else if (s === 'failed') {
    heading = 'The update did not work';
    out.push(h('p.error', {role: 'alert'}, icon('alert'), h('span', {}, u.message || '')));
    buttons.push(btn('.primary', 'update-retry', 'Try again'), btn('', 'update-close', 'Close'));
  } else {
    root.replaceChildren();
    return;
  }
  root.replaceChildren();
  add(root, [
    h('div.hero', {}, brandTile(true)), h('div.block', {}, h('h1', {}, heading), out),
    buttons.length ? h('div.actions.end', {}, buttons) : null
  ]);
}

// ---- drawing and events ----

function draw() {
  const v = st.view;
  if (!v) return;
  if (page === 'panel')
    drawPanel(v);
  else if (page === 'signin')
    drawSignIn(v);
  else if (page === 'update')
    drawUpdate(v);
}

// Views arrive from the program: lists may be missing in a hand-made view; treat them as empty.
function normal(v) {
  if (page !== 'update') {
    for (const k of ['devices', 'services', 'accounts'])
      if (!Array.isArray(v[k])) v[k] = [];
    if (!v.sign_in) v.sign_in = {state: ''};
  }
  return v;
}

window.bw = {
  render(v) {
    st.view = normal(Object.assign({}, v));
    if (page === 'panel') {
      const p = st.view.phase;
      if (p !== 'signed-in' && p !== 'signed-out') st.settings = false;
      if (st.view.offer || signInActive(st.view)) {
        st.settings = false;
        st.accountsOpen = false;
        st.confirm = null;
      }
    }
    draw();
  },
  update(u) {
    st.upd = u;
    draw();
  },
  reset() {
    st.settings = false;
    st.accountsOpen = false;
    st.confirm = null;
    st.menu = null;
    draw();
  },
};

document.addEventListener('click', (e) => {
  const inMenu = menuEl && menuEl.contains(e.target);
  if (st.menu && !inMenu) st.menu = null;
  const b = e.target.closest ? e.target.closest('button') : null;
  if (b && !b.disabled && b.act) b.act(e);
  draw();
});

document.addEventListener('contextmenu', (e) => {
  e.preventDefault();
  const b = e.target.closest ? e.target.closest('button') : null;
  if (b && !b.disabled && b.ctx) {
    b.ctx(e);
    draw();
  }
});

document.addEventListener('keydown', (e) => {
  if (page === 'panel')
    panelKey(e);
  else if (e.key === 'Escape') {
    if (page === 'signin')
      post({cmd: 'cancel-sign-in'});
    else if (page === 'update') {
      const s = st.view && st.view.state;
      if (s !== 'downloading' && s !== 'installing') post({cmd: 'update-later'});
    }
  }
});

function panelKey(e) {
  if (e.key === 'Escape') {
    e.preventDefault();
    if (!st.view)
      post({cmd: 'hide'});
    else if (st.menu)
      st.menu = null;
    else if (st.confirm)
      st.confirm = null;
    else if (st.accountsOpen)
      st.accountsOpen = false;
    else if (st.settings)
      st.settings = false;
    else {
      post({cmd: 'hide'});
      return;
    }
    draw();
    return;
  }
  if (!e.ctrlKey || e.altKey || e.shiftKey || e.metaKey) return;
  if (/^Digit[1-9]$/.test(e.code)) {
    e.preventDefault();
    if (st.view && st.view.can_switch) post({cmd: 'switch-index', n: Number(e.code.slice(5))});
  } else if (e.key === ',' || e.code === 'Comma') {
    e.preventDefault();
    if (!st.view) return;
    toggleSettings();
    draw();
  } else if (e.key === 'q' || e.key === 'Q' || e.code === 'KeyQ') {
    e.preventDefault();
    post({cmd: 'quit'});
  }
}

if (new URLSearchParams(location.search).get('backdrop') === '1') {
  document.documentElement.classList.add('backdrop');
}
post({cmd: 'ready'});
})();
