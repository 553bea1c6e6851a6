// The panel, sign-in and update pages in headless Chromium, behind a fake page bridge: what each
// view shows, which commands the controls and keys post, the content security policy, and axe.
//
//   LK_NPM_DIR=build/test/npm node src/windows/ui/test/pages_test.cjs
'use strict';

const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const npmDir = process.env.LK_NPM_DIR;
const {chromium} = require(path.join(npmDir, 'node_modules', 'playwright-core'));
const axeSource =
    fs.readFileSync(path.join(npmDir, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

const UI = path.resolve(__dirname, '..');
const BRIDGE = path.join(__dirname, 'bridge.js');
const HOST = 'http://brackwood.localhost/';
const FILES = ['panel.html', 'signin.html', 'update.html', 'app.js', 'app.css', 'tokens.css'];
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

let browser;
before(async () => {
  browser = await chromium.launch({executablePath: process.env.LK_CHROMIUM || '/usr/bin/chromium'});
});
after(async () => {
  if (browser) await browser.close();
});

// ---- views ----

// The model's and the updater's JSON (ui_test.cc checks that file against their records): the
// tests start from its "panel" view, and every key they set must be one that "full" has.
const FIX = JSON.parse(fs.readFileSync(path.join(__dirname, 'views.json'), 'utf8'));

function known(obj, sample, where) {
  for (const [k, val] of Object.entries(obj)) {
    if (val === undefined) continue;
    assert.ok(sample && k in sample, where + '.' + k + ' is not in the views\' JSON');
    if (Array.isArray(val)) {
      const keys = Object.assign({}, ...sample[k].filter((e) => e && typeof e === 'object'));
      for (const e of val) {
        if (e && typeof e === 'object') known(e, keys, where + '.' + k + '[]');
      }
    } else if (val && typeof val === 'object') {
      known(val, sample[k], where + '.' + k);
    }
  }
  return obj;
}
const clone = (v) => JSON.parse(JSON.stringify(v));

const [ADA, WORK, HOME] = FIX.panel.accounts;
function dev(name, i, o) {
  return {
    name,
    dns_name: name + '.ada.os.internal',
    address: '100.64.0.' + (10 + i),
    os: 'linux',
    online: true,
    ...o,
  };
}
const view = (o) => known({...clone(FIX.panel), ...o}, FIX.full, 'view');
function signedOut(o) {
  return view({
    phase: 'signed-out',
    state: 'NeedsLogin',
    connected: false,
    account: undefined,
    devices: [],
    services: [],
    devices_total: 0,
    address: '',
    device_name: '',
    console: '',
    ...o,
  });
}
const signIn = (s, o) => view({sign_in: {state: s, ...o}});
const upd = (state, o) => known({state, current: '1.1.0-3', ...o}, FIX.update, 'update');

// ---- the page under test ----

class Page {
  static async open(name, opts = {}) {
    const ctx = await browser.newContext({
      viewport: opts.viewport || {width: 320, height: 560},
      colorScheme: opts.colorScheme || 'light',
      reducedMotion: opts.reducedMotion || 'no-preference',
    });
    const requests = [];
    // The asset host, answered from the source tree; nothing else is reachable.
    await ctx.route('**/*', (route) => {
      const url = route.request().url();
      requests.push(url);
      if (!url.startsWith(HOST)) return route.abort();
      const file = url.slice(HOST.length).replace(/[?#].*$/, '');
      const headers = {'Cache-Control': 'no-store'};
      if (!FILES.includes(file)) return route.fulfill({status: 404, headers, body: ''});
      let body = fs.readFileSync(path.join(UI, file));
      if (opts.patch && file.endsWith('.html')) body = opts.patch(body.toString());
      headers['Content-Type'] = TYPES[path.extname(file)];
      return route.fulfill({status: 200, headers, body});
    });
    await ctx.addInitScript({path: BRIDGE});
    const pg = await ctx.newPage();
    const errors = [];
    pg.on('pageerror', (e) => errors.push(String(e)));
    await pg.goto(HOST + name + '?backdrop=' + (opts.backdrop ? '1' : '0'));
    await pg.waitForFunction(() => window.__posted.some((m) => m.cmd === 'ready'));
    return new Page(ctx, pg, requests, errors);
  }

  constructor(ctx, pg, requests, errors) {
    Object.assign(this, {ctx, pg, requests, errors});
  }

  // Closes the page; it must have posted only JSON text, thrown nothing and broken no policy.
  async close() {
    const [bad, csp] = await this.pg.evaluate(() => [window.__bad, window.__csp]);
    await this.ctx.close();
    assert.deepEqual(bad, [], 'messages posted as objects, not JSON text');
    assert.deepEqual(csp, [], 'content security policy violations');
    assert.deepEqual(this.errors, [], 'script errors');
  }

  async frame() {
    await this.pg.evaluate(
        () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  async call(fn, arg) {
    await this.pg.evaluate(([f, a]) => window.bw[f](a), [fn, arg]);
    await this.frame();
  }
  render(v) {
    return this.call('render', v);
  }
  update(u) {
    return this.call('update', u);
  }
  reset() {
    return this.call('reset');
  }

  // Messages posted since the last take, without the size reports (kept in this.sizes).
  async take() {
    const all = await this.pg.evaluate(() => window.__posted.splice(0));
    this.sizes = all.filter((m) => m.cmd === 'size').map((m) => m.height);
    return all.filter((m) => m.cmd !== 'size');
  }
  async text() {
    return this.pg.evaluate(() => document.getElementById('root').innerText);
  }
  async has(...texts) {
    const t = await this.text();
    for (const s of texts) assert.ok(t.includes(s), 'missing ' + JSON.stringify(s) + ' in:\n' + t);
  }
  async lacks(...texts) {
    const t = await this.text();
    for (const s of texts) {
      assert.ok(!t.includes(s), 'unexpected ' + JSON.stringify(s) + ' in:\n' + t);
    }
  }
  // The one button whose own text, or one of whose text parts, is exactly text.
  button(text) {
    return this.pg.locator('button')
        .filter({has: this.pg.getByText(text, {exact: true})})
        .or(this.pg.getByRole('button', {name: text, exact: true}));
  }
  // Clicks the one button showing text and returns the commands that followed.
  async click(text, opts) {
    await this.take();
    await this.button(text).click(opts);
    await this.frame();
    return this.take();
  }
  async key(k) {
    await this.take();
    await this.pg.keyboard.press(k);
    await this.frame();
    return this.take();
  }
}

async function withPage(name, opts, fn) {
  if (typeof opts === 'function') [opts, fn] = [{}, opts];
  const p = await Page.open(name, opts);
  try {
    await fn(p);
  } finally {
    await p.close();
  }
}

// ---- start ----

// Each page's data-page, title, and its root's role, label and live region.
const ROOTS = {
  'panel.html': ['panel', 'Ostrel', 'dialog', 'Ostrel', null],
  'signin.html': ['signin', 'Sign in to Ostrel', null, null, 'polite'],
  'update.html': ['update', 'Ostrel update', null, null, 'polite'],
};

describe('start', () => {
  it('each page posts ready as JSON text and draws nothing before the first render', async () => {
    for (const name of ['panel.html', 'signin.html', 'update.html']) {
      await withPage(name, async (p) => {
        assert.deepEqual(await p.take(), [{cmd: 'ready'}]);
        const drawn = await p.pg.evaluate(() => document.getElementById('root').childElementCount);
        assert.equal(drawn, 0);
        const got = await p.pg.evaluate(() => {
          const root = document.getElementById('root');
          return [
            document.body.dataset.page, document.title, root.getAttribute('role'),
            root.getAttribute('aria-label'), root.getAttribute('aria-live')
          ];
        });
        assert.deepEqual(got, ROOTS[name]);
      });
    }
  });

  it('keys before the first render change nothing, and Esc on the panel still hides', async () => {
    await withPage('panel.html', async (p) => {
      await p.take();
      assert.deepEqual(await p.key('Control+Comma'), []);
      assert.deepEqual(await p.key('Control+5'), []);
      assert.equal(await p.text(), '');
      assert.deepEqual(await p.key('Escape'), [{cmd: 'hide'}]);
      assert.deepEqual(p.sizes, []);
    });
  });

  it('backdrop=1 makes the document transparent over a tinted body; the schemes give white and #1b1f20',
     async () => {
       const colours = (p) => p.pg.evaluate(
           () =>
               [getComputedStyle(document.documentElement).backgroundColor,
                getComputedStyle(document.body).backgroundColor,
                document.documentElement.classList.contains('backdrop'),
       ]);
       const cases = [
         [{}, ['rgb(255, 255, 255)', 'rgba(0, 0, 0, 0)', false]],
         [{colorScheme: 'dark'}, ['rgb(27, 31, 32)', 'rgba(0, 0, 0, 0)', false]],
         [{backdrop: true}, ['rgba(0, 0, 0, 0)', 'rgba(255, 255, 255, 0.8)', true]],
         [
           {backdrop: true, colorScheme: 'dark'},
           ['rgba(0, 0, 0, 0)', 'rgba(27, 31, 32, 0.74)', true],
         ],
       ];
       for (const [opts, want] of cases) {
         await withPage('panel.html', opts, async (p) => {
           assert.deepEqual(await colours(p), want, JSON.stringify(opts));
         });
       }
     });

  it('the primary colour is dark petrol in light and light petrol in dark', async () => {
    for (const [scheme, want] of [['light', '#0d5f6e'], ['dark', '#7bb8c6']]) {
      await withPage('panel.html', {colorScheme: scheme}, async (p) => {
        const got = await p.pg.evaluate(
            () => getComputedStyle(document.documentElement).getPropertyValue('--primary').trim());
        assert.equal(got, want);
      });
    }
  });
});

// ---- panel ----

describe('panel phases', () => {
  const NOT_RUNNING =
      'The Ostrel service is not running. Start Ostrel in Services, or reinstall Ostrel.';
  const cases = [
    {
      name: 'no service',
      v: signedOut(
          {phase: 'no-service', state: '', accounts: [], can_switch: false, error: NOT_RUNNING}),
      has: ['Ostrel', 'The Ostrel service is not running', 'Start Ostrel in Services', 'Try again'],
      lacks: ['Add Network…'],
      chevron: false,
      click: ['Try again', [{cmd: 'retry'}]],
    },
    {
      name: 'starting',
      v: view({phase: 'starting', state: 'NoState', connected: false}),
      has: ['Starting…'],
      lacks: ['Connected'],
      placeholders: 3,
      chevron: true,
    },
    {
      name: 'signed out, no accounts',
      v: signedOut({accounts: [], can_switch: false}),
      has: ['Not signed in', 'Sign this PC in to your Network.', 'Sign in…'],
      chevron: false,
      click: ['Sign in…', [{cmd: 'sign-in'}]],
    },
    {
      name: 'signed out with accounts',
      v: signedOut({accounts: [WORK, HOME]}),
      has: ['Not connected to a Network', 'Choose a Network', '2 Networks', 'Show Networks'],
      chevron: true,
      click: ['Add Network…', [{cmd: 'sign-in'}]],
    },
    {
      name: 'connected',
      v: view(),
      has: [
        'Ada',           'ada@example.com',
        'Connected',     'This PC reaches Ada.',
        'This PC',       'ada-pc',
        '100.64.0.1',    'Devices',
        '2 of 3 online', 'phone',
        'Direct',        'mac',
        'Relayed',       'nas',
        'Offline',       'Services',
        'wiki',          'db',
        '100.100.1.2',   'Open console',
        'Settings…',     'Quit Ostrel',
        'Ctrl+Q',        'Ctrl+,',
      ],
      lacks: ['Show all'],
      chevron: true,
    },
    {
      name: 'connecting',
      v: view({connected: false, connecting: true, state: 'Starting'}),
      has: ['Connecting…', 'Joining Ada.'],
      lacks: ['online', 'phone'],
      placeholders: 3,
    },
    {
      name: 'not connected, with an error',
      v: view({connected: false, state: 'Stopped', error: 'backend stopped'}),
      has: ['Not connected', 'Turn on to reach Devices and Services.', 'backend stopped'],
      lacks: ['online', 'phone'],
    },
    {
      name: 'switching',
      v: view({switching: 'Work', connected: false}),
      has: ['Switching…', 'To Work.'],
      placeholders: 3,
    },
    {
      name: 'signed in, no account title',
      v: view({
        account: undefined,
        accounts: [],
        can_switch: false,
        connected: false,
        connecting: true,
      }),
      has: ['Ostrel', 'Joining your Network.'],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await withPage('panel.html', async (p) => {
        await p.render(c.v);
        await p.has(...c.has);
        if (c.lacks) await p.lacks(...c.lacks);
        if (c.placeholders !== undefined) {
          assert.equal(await p.pg.locator('.ph').count(), c.placeholders);
        }
        if (c.chevron !== undefined) {
          const acct = p.pg.locator('#root > .acct');
          assert.equal(await acct.evaluate((e) => e.tagName === 'BUTTON'), c.chevron);
        }
        if (c.click) assert.deepEqual(await p.click(c.click[0]), c.click[1]);
      });
    });
  }

  it('the connect switch posts the opposite state and is disabled while switching', async () => {
    await withPage('panel.html', async (p) => {
      const sw = p.pg.getByRole('switch', {name: 'Connect'});
      const cases = [
        [view(), true, [{cmd: 'connect', on: false}]],
        [view({connected: false, connecting: true}), true, [{cmd: 'connect', on: false}]],
        [view({connected: false}), false, [{cmd: 'connect', on: true}]],
      ];
      for (const [v, checked, want] of cases) {
        await p.render(v);
        assert.equal(await sw.getAttribute('aria-checked'), String(checked));
        await p.take();
        await sw.click();
        assert.deepEqual(await p.take(), want);
      }
      await p.render(view({switching: 'Work'}));
      assert.equal(await sw.isDisabled(), true);
    });
  });

  it('copying a row posts its text and shows Copied for 1200 ms', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view());
      assert.deepEqual(await p.click('This PC'), [{cmd: 'copy', text: '100.64.0.1'}]);
      const t0 = Date.now();
      assert.equal(await p.pg.locator('.thispc .mono').innerText(), 'Copied');
      await p.pg.waitForFunction(
          () => document.querySelector('.thispc .mono').innerText === '100.64.0.1', null,
          {timeout: 3000});
      assert.ok(Date.now() - t0 >= 1000, 'Copied went away after ' + (Date.now() - t0) + ' ms');
      assert.deepEqual(await p.click('phone'), [{cmd: 'copy', text: '100.64.0.11'}]);
      assert.deepEqual(await p.click('db'), [{cmd: 'copy', text: '100.100.1.2'}]);
    });
  });

  it('This PC is disabled without an address and dimmed when not connected', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view({address: '', connected: false}));
      const row = p.button('This PC');
      assert.equal(await row.isDisabled(), true);
      assert.match(await row.getAttribute('class'), /\bdim\b/);
      await p.render(view({address: '', device_name: ''}));
      assert.equal(await p.pg.locator('.thispc').count(), 0);
    });
  });

  it('device kinds and status words', async () => {
    await withPage('panel.html', async (p) => {
      const devices = [
        dev('a', 1, {os: 'ios'}),
        dev('b', 2, {os: 'android', connection: 'direct'}),
        dev('c', 3, {os: 'darwin', connection: 'relayed'}),
        dev('d', 4, {os: 'windows', online: false}),
        dev('e', 5, {os: 'freebsd'}),
      ];
      await p.render(view({devices, console: ''}));
      const rows = await p.pg.locator('.device').evaluateAll(
          (els) => els.map(
              (e) =>
                  [e.querySelector('.lead path').getAttribute('d'),
                   e.querySelector('.status').innerText,
                   e.querySelector('.status .dot').className.replace('dot ', ''),
      ]));
      assert.deepEqual(rows.map((r) => r[1]), ['Online', 'Direct', 'Relayed', 'Offline', 'Online']);
      assert.deepEqual(rows.map((r) => r[2]), ['online', 'direct', 'relayed', 'offline', 'online']);
      // Icons: phone, phone, laptop, PC, server.
      assert.equal(rows[0][0], rows[1][0]);
      assert.equal(new Set(rows.map((r) => r[0])).size, 4);
    });
  });

  it('Show all rows count the shown rows and need a console address', async () => {
    await withPage('panel.html', async (p) => {
      const two = view().devices.slice(0, 2);
      await p.render(view({devices: two, more_devices: 3, more_services: 1, services: []}));
      await p.has('Show all 5 Devices…', 'Show all 1 Service…', 'No Services you can open yet.');
      assert.deepEqual(await p.click('Show all 5 Devices…'), [{cmd: 'open-console'}]);
      await p.render(view({devices: two, more_devices: 3, console: ''}));
      await p.lacks('Show all');
      await p.render(view({devices: [], devices_total: 0}));
      await p.has('No other Devices yet. Add one from the console.');
      await p.lacks('online');
      await p.render(view({devices: [], console: ''}));
      await p.has('No other Devices yet.');
      await p.lacks('Add one from the console.', 'Open console');
    });
  });

  it('web services open http:// with their DNS name or name; a right click copies the URL',
     async () => {
       await withPage('panel.html', async (p) => {
         await p.render(view({
           services: [
             {
               name: 'wiki',
               dns_name: 'wiki.ada.os.internal',
               address: '100.100.1.1',
               kind: 'web',
               url: 'http://wiki',
             },
             {
               name: 'grafana',
               dns_name: '',
               address: '100.100.1.3',
               kind: 'web',
               url: 'http://grafana',
             },
           ],
         }));
         assert.deepEqual(
             await p.click('wiki'), [{cmd: 'open-url', url: 'http://wiki.ada.os.internal'}]);
         assert.deepEqual(await p.click('grafana'), [{cmd: 'open-url', url: 'http://grafana'}]);
         assert.deepEqual(
             await p.click('wiki', {button: 'right'}), [{cmd: 'copy', text: 'http://wiki'}]);
         await p.has('Copied');
       });
     });
});

describe('panel settings and footer', () => {
  it('the settings view: incoming switch, licences, update check, version', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view({allow_incoming: true}));
      assert.deepEqual(await p.click('Settings…'), []);
      await p.has(
          'Allow incoming connections', 'Start at sign-in', 'Ostrel 1.1.0-3', 'Back', 'Esc');
      await p.lacks('Connected');
      const sw = p.pg.getByRole('switch', {name: 'Allow incoming connections'});
      await sw.click();
      assert.deepEqual(await p.take(), [{cmd: 'allow-incoming', on: false}]);
      await p.render(view({allow_incoming: false}));
      await sw.click();
      assert.deepEqual(await p.take(), [{cmd: 'allow-incoming', on: true}]);
      assert.deepEqual(await p.click('Open-source licences'), [{cmd: 'licenses'}]);
      assert.deepEqual(await p.click('Check for updates'), [{cmd: 'check-updates'}]);
      await p.update(upd('idle', {current: '1.1.0-4'}));
      await p.has('Ostrel 1.1.0-4');
      assert.deepEqual(await p.click('Back'), []);
      await p.has('Connected', 'Settings…');
      // Signed out: no incoming switch; a phase other than signed-in/out closes the view.
      await p.render(signedOut());
      await p.key('Control+Comma');
      await p.has('Start at sign-in');
      await p.lacks('Allow incoming connections');
      await p.render(view({phase: 'no-service', error: 'down'}));
      await p.lacks('Start at sign-in');
    });
  });

  it('the update entry shows for idle and available update views only', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view());
      const cases = [
        [upd('available', {version: '1.2.0-1'}), true],
        [upd('idle', {version: '1.2.0-1'}), true],
        [upd('downloading', {version: '1.2.0-1'}), false],
        [upd('idle'), false],
      ];
      for (const [u, shown] of cases) {
        await p.update(u);
        if (shown) {
          assert.deepEqual(await p.click('Update to 1.2.0-1…'), [{cmd: 'show-update'}]);
        } else {
          await p.lacks('Update to');
        }
      }
      assert.deepEqual(await p.click('Open console'), [{cmd: 'open-console'}]);
      assert.deepEqual(await p.click('Quit Ostrel'), [{cmd: 'quit'}]);
    });
  });
});

describe('panel accounts', () => {
  it('the list leaves out the current and active accounts and switches by id', async () => {
    await withPage('panel.html', async (p) => {
      const LAB = {...HOME, id: 'p4', title: 'Lab', active: true};
      await p.render(view({accounts: [ADA, WORK, LAB]}));
      assert.deepEqual(await p.click('Ada'), []);
      await p.has('Work', 'Ctrl+2', 'Add Network…', 'Sign out of Ada…');
      await p.lacks('Lab');
      assert.equal(await p.button('Work').getAttribute('title'), 'Connect to Work');
      assert.deepEqual(await p.click('Work'), [{cmd: 'switch', id: 'p2'}]);
      await p.lacks('Add Network…');  // the list closed
    });
  });

  it('without switching a row only closes the list; no shortcuts or Add Network', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(signedOut({accounts: [WORK], can_switch: false}));
      await p.click('Ostrel');
      const list = p.pg.locator('.acctlist');
      assert.equal(await list.innerText(), 'W\nWork\nada@work.example');
      assert.deepEqual(await p.click('Work'), []);
      await p.lacks('ada@work.example');
    });
  });

  it('signed out: Show Networks opens the list, which holds every account', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(signedOut({accounts: [WORK, HOME]}));
      assert.deepEqual(await p.click('Show Networks'), []);
      await p.has('ada@work.example', 'ada@home.example', 'Add Network…');
      await p.lacks('Sign out of');
      assert.deepEqual(await p.click('Home'), [{cmd: 'switch', id: 'p3'}]);
    });
  });

  it('signing out asks first, then posts remove-account; Cancel drops the question', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view());
      await p.click('Ada');
      await p.click('Sign out of Ada…');
      await p.has('Sign out of Ada?', 'You can sign in again at any time.');
      assert.deepEqual(await p.click('Cancel'), []);
      await p.has('Connected');
      await p.click('Ada');
      await p.click('Sign out of Ada…');
      assert.deepEqual(await p.click('Sign out'), [{cmd: 'remove-account', id: 'p1'}]);
    });
  });

  it('a right click opens a menu inside the panel; a click outside closes it', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view());
      await p.click('Ada');
      const box = await p.button('Home').boundingBox();
      await p.pg.mouse.click(box.x + box.width - 2, box.y + box.height - 2, {button: 'right'});
      await p.frame();
      const menu = p.pg.getByRole('menu');
      const items = await menu.getByRole('menuitem').allInnerTexts();
      assert.deepEqual(items, ['Switch to Home', 'Sign out of Home…']);
      const r = await menu.boundingBox();
      assert.ok(r.x >= 8 && r.x + r.width <= 320 - 8, JSON.stringify(r));
      assert.ok(r.y >= 8 && r.y + r.height <= 560 - 8, JSON.stringify(r));
      await p.take();
      await p.pg.locator('.head').first().click();
      await p.frame();
      assert.equal(await menu.count(), 0);
      assert.deepEqual(await p.take(), []);
      // Switching through the menu.
      await p.button('Home').click({button: 'right'});
      assert.deepEqual(await p.click('Switch to Home'), [{cmd: 'switch', id: 'p3'}]);
      assert.equal(await p.pg.locator('.acctlist').count(), 0);
      // The active account's menu has no switch; its sign-out asks first.
      await p.pg.locator('#root > .acct').click({button: 'right'});
      assert.deepEqual(await menu.getByRole('menuitem').allInnerTexts(), ['Sign out of Ada…']);
      await menu.getByRole('menuitem').click();
      await p.frame();
      await p.has('Sign out of Ada?');
    });
  });

  it('the browser context menu never shows', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view());
      const prevented = await p.pg.evaluate(() => {
        const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});
        document.querySelector('.foot').dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(prevented, true);
    });
  });
});

describe('panel offers and sign-in', () => {
  it('offers', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view({offer: {client: 'acme', partner: 'Acme'}}));
      await p.has('Add a Network', 'managed by Acme', 'Your other Networks stay signed in.');
      assert.deepEqual(await p.click('Continue'), [{cmd: 'accept-offer'}]);
      assert.deepEqual(await p.click('Cancel'), [{cmd: 'dismiss-offer'}]);
      await p.render(signedOut({offer: {client: '', partner: ''}, accounts: []}));
      await p.has('Sign in to Ostrel', 'Nothing changes until you approve it.');
      await p.lacks('Your other Networks stay signed in.', 'Add a Network');
      await p.render(view(
          {offer: {client: 'acme', partner: 'Acme', sign_out_first: true}, can_switch: false}));
      await p.has('This PC is signed in to Ada', 'sign out first');
      await p.lacks('Continue');
      assert.deepEqual(await p.click('OK'), [{cmd: 'dismiss-offer'}]);
    });
  });

  it('an offer or a sign-in closes settings, the account list and the question', async () => {
    await withPage('panel.html', async (p) => {
      for (const next of [view({offer: {client: 'x', partner: ''}}), signIn('starting')]) {
        await p.render(view());
        await p.click('Ada');
        await p.click('Sign out of Ada…');
        await p.key('Control+Comma');
        await p.render(next);
        await p.lacks('Sign out of Ada?', 'Back', 'Add Network…');
        await p.has('Sign in to Ostrel', 'Settings…');
      }
    });
  });

  it('reset closes every sub-view', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view());
      await p.click('Ada');
      await p.button('Home').click({button: 'right'});
      await p.key('Control+Comma');
      await p.reset();
      assert.equal(await p.pg.getByRole('menu').count(), 0);
      await p.has('Connected', 'Settings…');
      await p.lacks('Home');
    });
  });
});

// The sign-in block in both its forms.
const SIGN_IN_CASES = [
  {
    name: 'code',
    s: {state: 'code', code: 'ABCD-EFGH', url: 'https://panel.example/a/1', host: 'panel.example'},
    has: [
      'Sign in to Ostrel',
      'This PC joins your Network',
      'enter this code',
      'ABCD-EFGH',
      'Copy',
      'Waiting for approval at panel.example',
    ],
    clicks: [
      ['Copy', [{cmd: 'copy', text: 'ABCD-EFGH'}]],
      ['Open the page again', [{cmd: 'open-url', url: 'https://panel.example/a/1'}]],
      ['Cancel', [{cmd: 'cancel-sign-in'}]],
    ],
    label: 'A B C D - E F G H',
  },
  {
    name: 'code, prefilled, with a partner',
    s: {state: 'code', code: 'XY12', url: 'https://p/a', prefilled: true, partner: 'Acme'},
    has: ['Managed by Acme', 'Check that it matches', 'XY12', 'Waiting for approval'],
    lacks: ['Copy', ' at '],
    label: 'X Y 1 2',
  },
  {
    name: 'failed',
    s: {state: 'failed', message: 'The code expired.'},
    has: ['The code expired.'],
    clicks: [['Get a new code', [{cmd: 'sign-in-again'}]]],
    closeText: {panel: 'Cancel', signin: 'Close'},
  },
  {
    name: 'connecting',
    s: {state: 'connecting'},
    has: ['Approved. Connecting this PC…'],
    buttons: 0,
  },
  {
    name: 'starting',
    s: {state: 'starting'},
    has: ['Asking for a code…'],
    clicks: [['Cancel', [{cmd: 'cancel-sign-in'}]]],
  },
];

describe('sign-in block', () => {
  for (const page of ['panel', 'signin']) {
    for (const c of SIGN_IN_CASES) {
      it(page + ': ' + c.name, async () => {
        await withPage(page + '.html', async (p) => {
          await p.render(signIn(c.s.state, c.s));
          await p.has(...c.has);
          if (c.lacks) await p.lacks(...c.lacks);
          for (const [b, want] of c.clicks || []) assert.deepEqual(await p.click(b), want, b);
          if (c.closeText) {
            assert.deepEqual(await p.click(c.closeText[page]), [{cmd: 'cancel-sign-in'}]);
            assert.equal(
                await p.button(c.closeText[page === 'panel' ? 'signin' : 'panel']).count(), 0);
          }
          if (c.label) {
            assert.equal(await p.pg.locator('.code').getAttribute('aria-label'), c.label);
          }
          if (c.buttons !== undefined && page === 'signin') {
            assert.equal(await p.pg.locator('button').count(), c.buttons);
          }
        });
      });
    }
  }

  it('sign-in page: idle is blank and sends no size; other states report their height',
     async () => {
       await withPage('signin.html', async (p) => {
         await p.take();
         await p.render(signIn('idle'));
         await p.frame();
         assert.deepEqual(await p.take(), []);
         assert.deepEqual(p.sizes, []);
         assert.equal(await p.text(), '');
         await p.render(signIn('starting'));
         await p.frame();
         await p.take();
         const h =
             await p.pg.evaluate(() => Math.ceil(document.getElementById('root').scrollHeight));
         assert.ok(h > 100, String(h));
         assert.deepEqual(p.sizes, [h]);
         assert.deepEqual(await p.key('Escape'), [{cmd: 'cancel-sign-in'}]);
       });
     });
});

// ---- update page ----

describe('update page', () => {
  const MiB = 1048576;
  const cases = [
    {
      u: upd('available', {version: '1.2.0-1', size: 12.34 * MiB, notes: ['Faster', 'Fixes']}),
      has: [
        'A new version of Ostrel is available',
        '1.2.0-1',
        '12.3 MB',
        '1.1.0-3',
        'What\'s new',
        'Faster',
        'Fixes',
      ],
      buttons: [
        ['Update now', 'update-now'],
        ['Later', 'update-later'],
        ['Skip this version', 'update-skip'],
      ],
      esc: true,
    },
    {
      u: upd('available', {version: '1.2.0-1', message: 'The download did not verify.'}),
      has: ['The download did not verify.'],
      lacks: ['MB', 'What\'s new'],
    },
    {
      u: upd('downloading', {version: '1.2.0-1', size: 4 * MiB, done: MiB}),
      has: ['Updating Ostrel', '1.2.0-1', 'signature', '1.0 MB of 4.0 MB'],
      buttons: [['Cancel', 'update-cancel']],
      progress: [MiB, 4 * MiB],
      esc: false,
    },
    {
      u: upd('downloading', {version: '1.2.0-1', size: 0, done: 0}),
      has: ['0.0 MB of 0.0 MB'],
      progress: [0, 1],
    },
    {
      u: upd('installing', {version: '1.2.0-1'}),
      has: ['Updating Ostrel', 'permission', 'Installing…'],
      buttons: [],
      esc: false,
    },
    {u: upd('checking'), has: ['Checking for updates'], buttons: [], esc: true},
    {
      u: upd('up-to-date'),
      has: ['Ostrel is up to date', '1.1.0-3'],
      buttons: [['OK', 'update-close']],
    },
    {
      u: upd('failed', {message: 'The package is not signed.'}),
      has: ['The update did not work', 'The package is not signed.'],
      buttons: [['Try again', 'update-retry'], ['Close', 'update-close']],
    },
    {u: upd('idle'), blank: true, esc: true},
  ];
  for (const c of cases) {
    const name =
        c.u.state + (c.u.message ? ' with a message' : '') + (c.u.size === 0 ? ', size 0' : '');
    it(name, async () => {
      await withPage('update.html', async (p) => {
        await p.render(c.u);
        if (c.blank) assert.equal(await p.text(), '');
        if (c.has) await p.has(...c.has);
        if (c.lacks) await p.lacks(...c.lacks);
        if (c.buttons) {
          assert.equal(await p.pg.locator('button').count(), c.buttons.length);
          for (const [b, cmd] of c.buttons) assert.deepEqual(await p.click(b), [{cmd}], b);
        }
        if (c.progress) {
          const bar = await p.pg.locator('progress').evaluate((e) => [e.value, e.max]);
          assert.deepEqual(bar, c.progress);
        }
        if (c.esc !== undefined) {
          assert.deepEqual(await p.key('Escape'), c.esc ? [{cmd: 'update-later'}] : []);
        }
      });
    });
  }
});

// ---- keys ----

describe('panel keys', () => {
  it('Ctrl+digit switches by index only when switching is possible, without Alt or Shift',
     async () => {
       await withPage('panel.html', async (p) => {
         await p.render(view());
         assert.deepEqual(await p.key('Control+1'), [{cmd: 'switch-index', n: 1}]);
         assert.deepEqual(await p.key('Control+9'), [{cmd: 'switch-index', n: 9}]);
         for (const k of ['Control+Alt+5', 'Control+Shift+Digit5', 'Alt+5', '5', 'Control+0']) {
           assert.deepEqual(await p.key(k), [], k);
         }
         assert.deepEqual(await p.key('Control+KeyQ'), [{cmd: 'quit'}]);
         assert.deepEqual(await p.key('Control+Shift+KeyQ'), []);
         await p.render(view({can_switch: false}));
         assert.deepEqual(await p.key('Control+5'), []);
       });
     });

  it('Esc closes the menu, the question, the list, settings, then hides', async () => {
    await withPage('panel.html', async (p) => {
      await p.render(view());
      await p.click('Ada');
      await p.click('Sign out of Ada…');
      await p.click('Ada');
      await p.button('Home').click({button: 'right'});
      const menu = p.pg.getByRole('menu');
      assert.equal(await menu.count(), 1);
      assert.deepEqual(await p.key('Escape'), []);
      assert.equal(await menu.count(), 0);
      await p.has('Sign out of Ada?', 'Home');
      assert.deepEqual(await p.key('Escape'), []);
      await p.lacks('Sign out of Ada?');
      await p.has('Home');
      assert.deepEqual(await p.key('Escape'), []);
      await p.lacks('Home');
      await p.key('Control+Comma');
      await p.has('Back');
      assert.deepEqual(await p.key('Escape'), []);
      await p.has('Settings…');
      assert.deepEqual(await p.key('Escape'), [{cmd: 'hide'}]);
    });
  });
});

// ---- size ----

describe('panel size', () => {
  it('reports its content height, the lists counted whole even when they scroll', async () => {
    const many = Array.from({length: 30}, (_, i) => dev('host' + i, i));
    const v = view({account: {...ADA, managed: true}, devices: many});
    const scrolls = (p) => p.pg.locator('.lists').evaluate((e) => e.scrollHeight > e.clientHeight);
    await withPage('panel.html', {viewport: {width: 320, height: 300}}, async (p) => {
      await p.take();
      await p.render(v);
      await p.take();
      assert.equal(p.sizes.length, 1);
      const h = p.sizes[0];
      assert.ok(h > 900, String(h));
      assert.ok(await scrolls(p), 'the lists scroll inside a short window');
      // Given that height, the window holds everything and reports the same.
      await p.pg.setViewportSize({width: 320, height: h});
      await p.render(v);
      await p.take();
      assert.ok(Math.abs(p.sizes[0] - h) <= 1, p.sizes[0] + ' vs ' + h);
      assert.equal(await scrolls(p), false);
    });
  });
});

// ---- content security policy ----

describe('content security policy', () => {
  it('blocks inline script, inline handlers, inline style and other hosts', async () => {
    const patch = (html) =>
        html.replace(
                '</head>',
                '<script>window.__inline = 1;</script>\n' +
                    '<script src="http://elsewhere.localhost/x.js"></script>\n' +
                    '<style>body { color: rgb(1, 2, 3); }</style>\n</head>')
            .replace('<body', '<body onload="window.__onload = 1"');
    const p = await Page.open('panel.html', {patch});
    try {
      const [inline, onload, colour, csp] = await p.pg.evaluate(
          () =>
              [window.__inline,
               window.__onload,
               getComputedStyle(document.body).color,
               window.__csp,
      ]);
      assert.equal(inline, undefined);
      assert.equal(onload, undefined);
      assert.notEqual(colour, 'rgb(1, 2, 3)');
      const directives = csp.map((v) => v.split(' ')[0]);
      for (const d of ['script-src-elem', 'script-src-attr', 'style-src-elem']) {
        assert.ok(directives.includes(d), d + ' in ' + JSON.stringify(csp));
      }
      assert.ok(
          !p.requests.some((u) => u.startsWith('http://elsewhere.localhost/')),
          JSON.stringify(p.requests));
    } finally {
      await p.ctx.close();
    }
  });

  it('each page loads only its three files, by relative path', async () => {
    for (const name of ['panel.html', 'signin.html', 'update.html']) {
      await withPage(name, async (p) => {
        const files = p.requests.map((u) => u.slice(HOST.length).replace(/[?#].*$/, ''));
        assert.deepEqual(files.sort(), [name, 'app.css', 'app.js', 'tokens.css'].sort());
      });
    }
  });
});

// ---- accessibility ----

describe('axe', () => {
  const cases = [
    ['panel.html', view()],
    ['panel.html', view({connected: false, error: 'stopped'})],
    ['panel.html', signedOut({accounts: [WORK, HOME]}), (p) => p.click('Show Networks')],
    ['panel.html', signedOut({accounts: []})],
    ['panel.html', view({phase: 'no-service', error: 'The service is not running.'})],
    ['panel.html', view(), (p) => p.key('Control+Comma')],
    [
      'panel.html',
      view(),
      async (p) => {
        await p.click('Ada');
        await p.button('Home').click({button: 'right'});
      },
    ],
    ['panel.html', view({offer: {client: 'acme', partner: 'Acme'}})],
    ['panel.html', signIn('code', {code: 'ABCD', url: 'https://p/a'})],
    ['signin.html', signIn('code', {code: 'ABCD', url: 'https://p/a', host: 'p'})],
    ['signin.html', signIn('failed', {message: 'The code expired.'})],
    ['update.html', upd('available', {version: '1.2.0-1', size: 1048576, notes: ['New']})],
    ['update.html', upd('downloading', {version: '1.2.0-1', size: 10, done: 5})],
    ['update.html', upd('failed', {message: 'bad'})],
  ];
  for (const scheme of ['light', 'dark']) {
    it('no violations in the ' + scheme + ' scheme', async () => {
      for (const [name, v, act] of cases) {
        await withPage(name, {colorScheme: scheme}, async (p) => {
          await p.render(v);
          if (act) await act(p);
          await p.pg.evaluate(axeSource);
          const res = await p.pg.evaluate(() => window.axe.run(document));
          const found = res.violations.map(
              (x) =>
                  x.id + ': ' + x.nodes.map((n) => n.target + ' ' + n.failureSummary).join(', '));
          assert.deepEqual(found, [], name + ' ' + JSON.stringify(v.phase || v.state));
        });
      }
    });
  }
});

describe('colour tokens', () => {
  it('the light set has every token and the brand, the dark set overrides the shared ones', () => {
    const SHARED = [
      'background',
      'foreground',
      'card',
      'muted',
      'muted-foreground',
      'caption',
      'border',
      'stage',
      'primary',
      'primary-foreground',
      'primary-active',
      'ring',
      'link',
      'destructive',
      'online',
      'offline',
      'relayed',
      'warning',
    ];
    const BRAND = [
      'petrol',
      'field',
      'field-raised',
      'field-rule',
      'field-foreground',
      'field-silver',
      'field-muted',
      'field-line',
    ];
    const css = fs.readFileSync(path.join(UI, 'tokens.css'), 'utf8');
    const [light, dark] = css.split('@media (prefers-color-scheme: dark)');
    const names = (t) => [...t.matchAll(/--([a-z-]+)\s*:/g)].map((m) => m[1]).sort();
    assert.deepEqual(names(light), [...SHARED, ...BRAND].sort());
    assert.deepEqual(names(dark), [...SHARED].sort());
  });
});

describe('reduced motion', () => {
  it('placeholders stop and spinners slow down', async () => {
    await withPage('panel.html', {reducedMotion: 'reduce'}, async (p) => {
      await p.render(view({connected: false, connecting: true}));
      const [ph, spin] = await p.pg.evaluate(
          () =>
              [getComputedStyle(document.querySelector('.ph')).animationName,
               getComputedStyle(document.querySelector('.spinner')).animationDuration,
      ]);
      assert.equal(ph, 'none');
      assert.ok(parseFloat(spin) >= 2, spin);
    });
  });
});
