// Draws the console's PNG and ICO icons from web/icon.svg with the test browser, so the
// bitmaps always match the drawing: node scripts/render-icons.mjs
import { chromium } from "playwright-core";
import { readFile, writeFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import path from "node:path";

const web = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "web");
const svg = await readFile(path.join(web, "icon.svg"), "utf8");

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu"],
});
const page = await browser.newPage();

async function render(size) {
  await page.setViewportSize({ width: size, height: size });
  await page.setContent(`<html><body style="margin:0;background:transparent">` +
    svg.replace("<svg ", `<svg width="${size}" height="${size}" style="display:block" `) +
    `</body></html>`);
  return page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
}

// An ICO file whose images are PNGs (every current browser and Windows reads these).
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const entry = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, entry);
    header.writeUInt8(size >= 256 ? 0 : size, entry + 1);
    header.writeUInt16LE(1, entry + 4);
    header.writeUInt16LE(32, entry + 6);
    header.writeUInt32LE(png.length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((image) => image.png)]);
}

await writeFile(path.join(web, "favicon-32.png"), await render(32));
await writeFile(path.join(web, "icon-192.png"), await render(192));
await writeFile(path.join(web, "icon-512.png"), await render(512));
await writeFile(path.join(web, "apple-touch-icon.png"), await render(180));
const sizes = [16, 32, 48];
const images = [];
for (const size of sizes)
  images.push({ size, png: await render(size) });
await writeFile(path.join(web, "favicon.ico"), ico(images));
await browser.close();
