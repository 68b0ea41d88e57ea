// Draws the page's images (logo, cloud icon, background, home-screen icons, page icon)
// from the SVG artwork below and writes them into web/. Run it after changing the
// artwork:  node tests/browser/images/render.mjs   (uses /usr/bin/chromium, headless)
import { mkdtempSync, writeFileSync, copyFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const WEB = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web');

const BRAND_A = '#2458e6';
const BRAND_B = '#10b6a6';
const INK = '#0f1b3d';

// The Corvane mark: an open ring with a node, on a rounded square.
function mark({ size = 64, fill = 'url(#g)', ring = '#fff', radius = 14 } = {}) {
  return `
  <svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64">
    <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="${BRAND_A}"/><stop offset="1" stop-color="${BRAND_B}"/></linearGradient></defs>
    <rect width="64" height="64" rx="${radius}" fill="${fill}"/>
    <path d="M43.49 22.36 A15 15 0 1 0 43.49 41.64" fill="none" stroke="${ring}" stroke-width="6.5" stroke-linecap="round"/>
    <circle cx="48" cy="32" r="3.8" fill="${ring}"/>
  </svg>`;
}

function wordmark({ width, height, text, color, markFill, markRing }) {
  const m = height;
  return `
  <svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">
    <g transform="scale(${m / 64})">${mark({ fill: markFill, ring: markRing }).replace(/<svg[^>]*>|<\/svg>/g, '')}</g>
    <text x="${m * 1.22}" y="${height * 0.7}" font-family="DejaVu Sans, sans-serif" font-weight="700"
          font-size="${height * 0.56}" letter-spacing="${-height * 0.01}" fill="${color}">${text}</text>
  </svg>`;
}

const cloud = (size) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 24 24">
    <defs><linearGradient id="c" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="${BRAND_A}"/><stop offset="1" stop-color="${BRAND_B}"/></linearGradient></defs>
    <path fill="url(#c)" d="M7 19.5h10.2a4.3 4.3 0 0 0 .7-8.55A6 6 0 0 0 6.3 9.7 4.9 4.9 0 0 0 7 19.5z"/>
    <path d="M9.3 14.6l1.9 1.9 3.8-3.9" fill="none" stroke="#fff" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>
  </svg>`;

const background = (w, h) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 1600 1000" preserveAspectRatio="xMidYMid slice">
    <defs>
      <linearGradient id="base" x1="0" y1="0" x2="1" y2="1">
        <stop offset="0" stop-color="#f3f6fc"/><stop offset="0.55" stop-color="#e6eef9"/><stop offset="1" stop-color="#dbe7f4"/>
      </linearGradient>
      <filter id="blur" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="90"/></filter>
      <linearGradient id="wave" x1="0" y1="0" x2="1" y2="0">
        <stop offset="0" stop-color="${BRAND_A}" stop-opacity="0"/><stop offset="0.5" stop-color="${BRAND_A}" stop-opacity="0.10"/>
        <stop offset="1" stop-color="${BRAND_B}" stop-opacity="0"/></linearGradient>
    </defs>
    <rect width="1600" height="1000" fill="url(#base)"/>
    <g filter="url(#blur)">
      <circle cx="180" cy="120" r="300" fill="${BRAND_A}" opacity="0.18"/>
      <circle cx="1420" cy="860" r="360" fill="${BRAND_B}" opacity="0.20"/>
      <circle cx="1250" cy="150" r="220" fill="#8aa8ff" opacity="0.18"/>
      <circle cx="420" cy="900" r="240" fill="#7fd8cf" opacity="0.16"/>
    </g>
    <g fill="none" stroke="url(#wave)" stroke-width="2">
      ${Array.from({ length: 9 }, (_, i) => {
        const y = 560 + i * 26;
        return `<path d="M-50 ${y} C 350 ${y - 120}, 700 ${y + 140}, 1050 ${y - 20} S 1500 ${y - 90}, 1700 ${y - 40}"/>`;
      }).join('')}
    </g>
  </svg>`;

async function png(page, svg, width, height, file) {
  await page.setViewportSize({ width, height });
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
  const bytes = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width, height } });
  if (file) writeFileSync(join(WEB, file), bytes);
  return bytes;
}

// An ICO file holding PNG images (supported by every current browser).
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, e);
    header.writeUInt8(size >= 256 ? 0 : size, e + 1);
    header.writeUInt16LE(1, e + 4);   // colour planes
    header.writeUInt16LE(32, e + 6);  // bits per pixel
    header.writeUInt32LE(data.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...images.map((i) => i.data)]);
}

const userDataDir = mkdtempSync(join(tmpdir(), 'corvane-render-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const page = await context.newPage();
  await png(page, wordmark({ width: 590, height: 112, text: 'Corvane OS', color: INK }), 590, 112, 'corvane-os-logo.png');
  await png(page, wordmark({ width: 400, height: 96, text: 'Corvane', color: INK, markFill: INK, markRing: '#fff' }),
    400, 96, 'assets/logo-dark-8060cbbc.png');
  await png(page, cloud(128), 128, 128, 'cloud-icon.png');
  writeFileSync(join(WEB, 'assets/cloud-icon-c81b28d2.svg'), cloud(24).trim() + '\n');
  await png(page, background(1200, 750), 1200, 750, 'assets/bg-7a158861.png');
  copyFileSync(join(WEB, 'assets/bg-7a158861.png'), join(WEB, 'bg.png'));
  await png(page, mark({ size: 512, radius: 0 }), 512, 512, 'android-chrome-512x512.png');
  await png(page, mark({ size: 192, radius: 0 }), 192, 192, 'android-chrome-192x192.png');
  const icons = [];
  for (const size of [16, 32, 48]) icons.push({ size, data: await png(page, mark({ size }), size, size) });
  writeFileSync(join(WEB, 'favicon.ico'), ico(icons));
  writeFileSync(join(WEB, 'vite.svg'), mark().trim() + '\n');
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
