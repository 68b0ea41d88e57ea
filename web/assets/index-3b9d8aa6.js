// Corvane OS: the device's home screen.
//
// Shows the device name, a clock, a paged grid of app tiles (from "/apps"), a carousel
// of recently used apps and the cloud connection state (from "/state"). Apps open in
// an embedded frame, or in a new tab when their URL starts with "newtab=1;".
// Nothing is fetched but the two documents above (and the app a user opens).

const APPS_POLL_MS = 3000;
const STATE_POLL_MS = 30000;
const REQUEST_TIMEOUT_MS = 60000;
const CLOCK_TICK_MS = 1000;
const NEW_TAB_PREFIX = 'newtab=1;';
const RECENT_LIMIT = 12;

// Tiles per page and grid columns for each layout.
const LAYOUTS = {
  desktop: { perPage: 24, columns: 6 },
  tablet: { perPage: 20, columns: 5 },
  mobile: { perPage: 16, columns: 4 },
};

const ASSETS = {
  logo: '/corvane-os-logo.png',
  footerLogo: '/assets/logo-dark-8060cbbc.png',
  cloudIcon: '/cloud-icon.png',
};

// Shown when "/apps" cannot be read, so the screen is never empty.
const SAMPLE_APPS = {
  apps: {
    deviceName: 'Corvane',
    list: [
      { appIcon: 'none', appUrl: 'about:blank', isVisible: true, name: 'Settings' },
      { appIcon: 'none', appUrl: 'about:blank', isVisible: true, name: 'Files' },
      { appIcon: 'none', appUrl: 'about:blank', isVisible: true, name: 'Monitor' },
      { appIcon: 'none', appUrl: 'about:blank', isVisible: true, name: 'Dashboard' },
    ],
  },
};

const DEFAULT_ICON =
  'data:image/svg+xml;utf8,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
      '<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">' +
      '<stop offset="0" stop-color="#5b7cfa"/><stop offset="1" stop-color="#2bb7c4"/></linearGradient></defs>' +
      '<rect width="64" height="64" rx="15" fill="url(#g)"/>' +
      '<g fill="#fff"><rect x="17" y="17" width="12.5" height="12.5" rx="3.5"/>' +
      '<rect x="34.5" y="17" width="12.5" height="12.5" rx="3.5" opacity=".75"/>' +
      '<rect x="17" y="34.5" width="12.5" height="12.5" rx="3.5" opacity=".75"/>' +
      '<rect x="34.5" y="34.5" width="12.5" height="12.5" rx="3.5"/></g></svg>',
  );

const clockFormat = new Intl.DateTimeFormat('en-GB', {
  timeZone: 'Australia/Sydney',
  weekday: 'long',
  day: 'numeric',
  month: 'long',
  hour: 'numeric',
  minute: '2-digit',
  hour12: true,
});

// ---------------------------------------------------------------------------
// Talking to the agent

function storageValue(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function apiUrl(path) {
  const base = (storageValue('core_api_url') || '').replace(/\/+$/, '');
  return base + path;
}

async function getJson(path) {
  const headers = { Accept: 'application/json', 'Content-Type': 'application/json' };
  const token = storageValue('auth_token');
  if (token) headers.Authorization = `Bearer ${token}`;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetch(apiUrl(path), { headers, signal: controller.signal, cache: 'no-store' });
    if (!response.ok) throw new Error(`${path} answered ${response.status}`);
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

function readAppsDocument(doc) {
  const apps = doc && doc.apps;
  if (!apps || !Array.isArray(apps.list)) throw new Error('unexpected apps document');
  return { deviceName: typeof apps.deviceName === 'string' ? apps.deviceName : null, list: apps.list };
}

// Runs `task` now and then every `period` ms, never two at once.
function poll(task, period) {
  let running = false;
  const run = async () => {
    if (running) return;
    running = true;
    try {
      await task();
    } finally {
      running = false;
    }
  };
  run();
  return setInterval(run, period);
}

// ---------------------------------------------------------------------------
// Small DOM helpers

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of [].concat(children)) if (child) node.append(child);
  return node;
}

function layoutFor(width) {
  if (width < 640) return 'mobile';
  if (width < 1024) return 'tablet';
  return 'desktop';
}

function iconSource(appIcon) {
  return appIcon && appIcon !== 'none' ? `data:image/png;base64,${appIcon}` : DEFAULT_ICON;
}

function appIcon(app, className) {
  const img = el('img', { class: className, src: iconSource(app.appIcon), alt: '', draggable: 'false' });
  // Icon data that is not a valid image falls back to the default icon.
  img.addEventListener('error', () => {
    if (img.src !== DEFAULT_ICON) img.src = DEFAULT_ICON;
  }, { once: true });
  return img;
}

function capitalise(word) {
  return word ? word[0].toUpperCase() + word.slice(1) : word;
}

// ---------------------------------------------------------------------------
// The screen

class HomeScreen {
  constructor(root) {
    this.root = root;
    this.state = 'offline';
    this.deviceName = '';
    this.apps = [];
    this.appsKey = null;
    this.layout = layoutFor(window.innerWidth);
    this.page = 0;
    this.recent = [];
    this.openApp = null;
    this.build();
  }

  build() {
    this.deviceNameEl = el('h1', { class: 'device-name', dataset: { testid: 'device-name' } });
    this.clockEl = el('time', { class: 'clock', dataset: { testid: 'clock' } });
    const header = el('header', { class: 'topbar' }, [
      el('div', { class: 'brand' }, [
        el('img', { class: 'brand-logo', src: ASSETS.logo, alt: 'Corvane OS' }),
        el('span', { class: 'brand-divider', 'aria-hidden': 'true' }),
        this.deviceNameEl,
      ]),
      this.clockEl,
    ]);

    // Home: the paged grid of tiles.
    this.trackEl = el('div', { class: 'pager-track' });
    this.viewportEl = el('div', { class: 'pager-viewport' }, this.trackEl);
    this.prevEl = el('button', { class: 'pager-arrow prev', type: 'button', 'aria-label': 'Previous page', onclick: () => this.goTo(this.page - 1) });
    this.nextEl = el('button', { class: 'pager-arrow next', type: 'button', 'aria-label': 'Next page', onclick: () => this.goTo(this.page + 1) });
    this.dotsEl = el('div', { class: 'pager-dots', role: 'tablist' });
    this.emptyEl = el('p', { class: 'empty-note', text: 'No apps on this device yet' });
    this.homeEl = el('section', { class: 'home', 'aria-label': 'Apps' }, [
      el('div', { class: 'pager' }, [this.prevEl, this.viewportEl, this.nextEl]),
      el('div', { class: 'pager-footer' }, [this.dotsEl]),
      this.emptyEl,
    ]);
    this.enableSwipe(this.viewportEl);

    // An opened app, in a frame.
    this.frameTitleEl = el('span', { class: 'app-title' });
    this.frameIconEl = el('img', { class: 'app-title-icon', alt: '' });
    this.frameEl = el('iframe', {
      class: 'app-frame',
      title: 'App',
      dataset: { testid: 'app-frame' },
      allow: 'fullscreen; clipboard-read; clipboard-write',
    });
    this.appViewEl = el('section', { class: 'app-view', hidden: '' }, [
      el('div', { class: 'app-bar' }, [
        el('button', { class: 'app-home', type: 'button', 'aria-label': 'Back to apps', onclick: () => this.closeApp() }, [
          el('span', { class: 'home-glyph', 'aria-hidden': 'true' }),
          el('span', { text: 'Apps' }),
        ]),
        el('div', { class: 'app-heading' }, [this.frameIconEl, this.frameTitleEl]),
        el('button', { class: 'app-close', type: 'button', 'aria-label': 'Close app', onclick: () => this.closeApp() }),
      ]),
      this.frameEl,
    ]);

    // Recently used apps.
    this.recentListEl = el('div', { class: 'recent-list', dataset: { testid: 'recent-list' } });
    const recent = el('section', { class: 'recent', 'aria-label': 'Recently used apps' }, [
      el('h2', { class: 'recent-heading', text: 'Recently used apps' }),
      this.recentListEl,
    ]);

    // Footer: the cloud connection and the maker's logo.
    this.cloudIconEl = el('img', { class: 'cloud-icon', src: ASSETS.cloudIcon, alt: '' });
    this.cloudDotEl = el('span', { class: 'cloud-dot', 'aria-hidden': 'true' });
    this.cloudTextEl = el('span', { class: 'cloud-text' });
    this.cloudEl = el('div', { class: 'cloud-status', role: 'status', dataset: { testid: 'cloud-status' } }, [
      this.cloudIconEl,
      this.cloudDotEl,
      this.cloudTextEl,
    ]);
    const footer = el('footer', { class: 'statusbar' }, [
      this.cloudEl,
      el('img', { class: 'footer-logo', src: ASSETS.footerLogo, alt: 'Corvane' }),
    ]);

    this.shellEl = el('div', { class: 'shell' }, [
      header,
      el('main', { class: 'stage' }, [this.homeEl, this.appViewEl]),
      recent,
      footer,
    ]);
    this.root.replaceChildren(this.shellEl);

    window.addEventListener('resize', () => this.onResize());
    window.addEventListener('keydown', (e) => {
      if (this.openApp) {
        if (e.key === 'Escape') this.closeApp();
        return;
      }
      if (e.key === 'ArrowRight') this.goTo(this.page + 1);
      if (e.key === 'ArrowLeft') this.goTo(this.page - 1);
    });

    this.renderDeviceName();
    this.renderState();
    this.renderTiles();
    this.renderRecent();
    this.tickClock();
  }

  // -- data in

  setApps({ deviceName, list }) {
    if (deviceName !== null) this.deviceName = deviceName;
    this.renderDeviceName();
    const key = JSON.stringify(list);
    if (key === this.appsKey) return;  // unchanged: keep the page the user is on
    this.appsKey = key;
    this.apps = list;
    this.renderTiles();
  }

  setState(state) {
    this.state = state;
    this.renderState();
  }

  // -- header

  renderDeviceName() {
    this.deviceNameEl.textContent = this.deviceName || 'Corvane';
    document.title = 'Corvane OS';
  }

  tickClock() {
    const now = new Date();
    this.clockEl.textContent = clockFormat.format(now);
    this.clockEl.dateTime = now.toISOString();
  }

  // -- tiles

  visibleApps() {
    return this.apps.slice().reverse().filter((app) => app && app.isVisible === true);
  }

  renderTiles() {
    const { perPage, columns } = LAYOUTS[this.layout];
    this.shellEl.dataset.layout = this.layout;
    this.shellEl.style.setProperty('--columns', columns);

    const apps = this.visibleApps();
    const pageCount = Math.max(1, Math.ceil(apps.length / perPage));
    const pages = [];
    for (let p = 0; p < pageCount; p++) {
      const tiles = [];
      for (let i = p * perPage; i < (p + 1) * perPage; i++) {
        if (i < apps.length) {
          tiles.push(this.tile(apps[i], i));
        } else if (apps.length > 0) {
          // The last page keeps the grid's shape with invisible tiles.
          tiles.push(el('div', { class: 'tile tile-placeholder', 'aria-hidden': 'true', dataset: { testid: 'tile-placeholder' } }));
        }
      }
      pages.push(el('div', { class: 'pager-page', role: 'tabpanel', 'aria-label': `Page ${p + 1} of ${pageCount}` }, tiles));
    }
    this.trackEl.replaceChildren(...pages);
    this.pageCount = pageCount;
    this.emptyEl.hidden = apps.length > 0;
    this.goTo(Math.min(this.page, pageCount - 1), false);
  }

  tile(app, index) {
    const name = app.name ? String(app.name) : `App #${index + 1}`;
    return el('button', {
      class: 'tile',
      type: 'button',
      title: name,
      dataset: { testid: 'tile' },
      onclick: () => this.launch(app, name),
    }, [
      el('span', { class: 'tile-icon-wrap' }, appIcon(app, 'tile-icon')),
      el('span', { class: 'tile-name', text: name }),
    ]);
  }

  goTo(page, animate = true) {
    const last = (this.pageCount || 1) - 1;
    this.page = Math.max(0, Math.min(last, page));
    this.trackEl.classList.toggle('no-anim', !animate);
    this.trackEl.style.transform = `translateX(${-100 * this.page}%)`;
    for (const [i, pageEl] of [...this.trackEl.children].entries()) {
      pageEl.inert = i !== this.page;
    }
    this.prevEl.disabled = this.page === 0;
    this.nextEl.disabled = this.page === last;
    this.prevEl.hidden = this.nextEl.hidden = last === 0;
    this.dotsEl.replaceChildren(
      ...Array.from({ length: last + 1 }, (_, i) =>
        el('button', {
          class: 'pager-dot',
          type: 'button',
          role: 'tab',
          'aria-label': `Page ${i + 1}`,
          'aria-selected': String(i === this.page),
          onclick: () => this.goTo(i),
        }),
      ),
    );
    this.dotsEl.hidden = last === 0;
  }

  enableSwipe(area) {
    let start = null;
    area.addEventListener('pointerdown', (e) => {
      start = { x: e.clientX, y: e.clientY };
    });
    area.addEventListener('pointerup', (e) => {
      if (!start) return;
      const dx = e.clientX - start.x;
      const dy = e.clientY - start.y;
      start = null;
      if (Math.abs(dx) > 60 && Math.abs(dx) > Math.abs(dy) * 1.5) this.goTo(this.page + (dx < 0 ? 1 : -1));
    });
    area.addEventListener('pointercancel', () => {
      start = null;
    });
  }

  onResize() {
    const layout = layoutFor(window.innerWidth);
    if (layout === this.layout) return;
    this.layout = layout;
    this.page = 0;
    this.renderTiles();
  }

  // -- opening apps

  launch(app, name) {
    const url = String(app.appUrl || '');
    if (url.startsWith(NEW_TAB_PREFIX)) {
      window.open(url.slice(NEW_TAB_PREFIX.length), '_blank', 'noopener');
      return;
    }
    this.showInFrame({ name, url, appIcon: app.appIcon });
  }

  showInFrame(entry) {
    this.openApp = entry;
    this.frameTitleEl.textContent = entry.name;
    this.frameIconEl.src = iconSource(entry.appIcon);
    if (this.frameEl.getAttribute('src') !== entry.url) this.frameEl.setAttribute('src', entry.url);
    this.frameEl.title = entry.name;
    this.homeEl.hidden = true;
    this.appViewEl.hidden = false;
    this.recent = [entry, ...this.recent.filter((r) => r.url !== entry.url)].slice(0, RECENT_LIMIT);
    this.renderRecent();
  }

  closeApp() {
    this.openApp = null;
    this.appViewEl.hidden = true;
    this.homeEl.hidden = false;
    this.frameEl.removeAttribute('src');
    this.renderRecent();
  }

  renderRecent() {
    if (this.recent.length === 0) {
      this.recentListEl.replaceChildren(el('p', { class: 'recent-empty', dataset: { testid: 'recent-empty' }, text: 'No recently used apps' }));
      return;
    }
    this.recentListEl.replaceChildren(
      ...this.recent.map((entry) =>
        el('button', {
          class: 'recent-item' + (this.openApp && this.openApp.url === entry.url ? ' active' : ''),
          type: 'button',
          title: entry.name,
          dataset: { testid: 'recent-item' },
          onclick: () => this.showInFrame(entry),
        }, [appIcon(entry, 'recent-icon'), el('span', { class: 'recent-name', text: entry.name })]),
      ),
    );
  }

  // -- footer

  renderState() {
    const state = String(this.state);
    const online = state === 'online';
    this.cloudEl.dataset.state = online ? 'online' : 'offline';
    this.cloudTextEl.textContent = `Cloud ${capitalise(state)}`;
    this.cloudIconEl.hidden = !online;
    this.cloudDotEl.hidden = online;
  }
}

// ---------------------------------------------------------------------------

function start() {
  const root = document.getElementById('root');
  if (!root) return;
  const screen = new HomeScreen(root);

  setInterval(() => screen.tickClock(), CLOCK_TICK_MS);

  poll(async () => {
    try {
      screen.setApps(readAppsDocument(await getJson('/apps')));
    } catch {
      const sample = readAppsDocument(SAMPLE_APPS);
      // Keep a device name that was read before.
      screen.setApps({ deviceName: screen.deviceName ? null : sample.deviceName, list: sample.list });
    }
  }, APPS_POLL_MS);

  poll(async () => {
    try {
      const doc = await getJson('/state');
      if (doc && typeof doc.state === 'string') screen.setState(doc.state);
    } catch {
      // The last known state stays on screen.
    }
  }, STATE_POLL_MS);
}

start();
