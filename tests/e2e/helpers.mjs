// Shared set-up of the browser tests: the service address, Chromium, artifacts.
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateRawSync } from 'node:zlib';
import { chromium } from 'playwright-core';

export const BASE = process.env.NIMBREL_E2E_URL;
export const ADMIN_PASSWORD = process.env.NIMBREL_E2E_ADMIN_PASSWORD;
export const TELEMETRY_TOKEN = process.env.NIMBREL_E2E_TELEMETRY_TOKEN;
export const ARTIFACTS = process.env.NIMBREL_E2E_ARTIFACTS || join(import.meta.dirname ?? '.', 'artifacts');
if (!BASE) throw new Error('NIMBREL_E2E_URL is not set: run the tests through tests/e2e/run.sh');
mkdirSync(ARTIFACTS, { recursive: true });

// A fresh profile folder per browser; the page fails the test on any script error.
export async function openBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'nimbrel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 1440, height: 900 },
    locale: 'ru-RU',
    acceptDownloads: true,
    ...options,
  });
  const page = context.pages()[0] || (await context.newPage());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, page, close };
}

export function shot(page, name) {
  return page.screenshot({ path: join(ARTIFACTS, name), fullPage: false });
}

// One entry of a ZIP package (DOCX), found through the central directory.
export function zipEntry(buf, name) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  if (eocd < 0) return null;
  const count = buf.readUInt16LE(eocd + 10);
  let off = buf.readUInt32LE(eocd + 16);
  for (let i = 0; i < count; i++) {
    const method = buf.readUInt16LE(off + 10);
    const size = buf.readUInt32LE(off + 20);
    const nameLen = buf.readUInt16LE(off + 28), extraLen = buf.readUInt16LE(off + 30), commentLen = buf.readUInt16LE(off + 32);
    const local = buf.readUInt32LE(off + 42);
    if (buf.toString('utf8', off + 46, off + 46 + nameLen) === name) {
      const start = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
      const data = buf.subarray(start, start + size);
      return (method === 0 ? data : inflateRawSync(data)).toString('utf8');
    }
    off += 46 + nameLen + extraLen + commentLen;
  }
  return null;
}
