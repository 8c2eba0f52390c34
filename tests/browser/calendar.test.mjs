// Opens a page that calpage updated in headless Chromium and checks what a
// person sees: one table, the month's title, the weekday row, weeks of seven
// cells in the same columns, the days in order, and today alone in red
// (in link mode, a link to exactly the URL given).
//
// Environment: CALPAGE (the binary), CALPAGE_EXAMPLE (the page to update),
// CALPAGE_SCREENSHOT (where to save a picture, optional), CHROMIUM (the
// browser, else the chromium found on PATH).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync, execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const monthNames = ["January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December"];

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error("no chromium on PATH; set CHROMIUM");
}

function localDay(date) {
  return `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
}

// Runs calpage on a fresh copy of the example page; returns the page's path
// and the local date the run saw.
function updatedPage(dir, args) {
  for (;;) {
    const page = join(dir, "index.htm");
    copyFileSync(process.env.CALPAGE_EXAMPLE, page);
    const before = new Date();
    const run = spawnSync(process.env.CALPAGE, ["index.htm", ...args],
                          { cwd: dir, encoding: "utf8" });
    const after = new Date();
    assert.equal(run.status, 1, `calpage failed: ${run.stdout}`);
    assert.equal(run.stdout, "");
    if (localDay(before) === localDay(after)) return { page, today: before };
  }
}

// What the browser shows of the calendar table.
async function readCalendar(page) {
  return page.evaluate(() => {
    const tables = [...document.querySelectorAll("table")];
    const rows = [...tables[0].rows].map((row) =>
      [...row.cells].map((cell) => {
        const deepest = cell.querySelector("font") ?? cell;
        const link = cell.querySelector("a");
        return {
          text: cell.textContent.trim(),
          left: Math.round(cell.getBoundingClientRect().left),
          width: Math.round(cell.getBoundingClientRect().width),
          color: getComputedStyle(deepest).color,
          href: link ? link.getAttribute("href") : null,
        };
      }));
    return { tables: tables.length, rows };
  });
}

function checkCalendar(calendar, today) {
  assert.equal(calendar.tables, 1, "one table");
  const [title, weekdays, ...weeks] = calendar.rows;
  assert.equal(title.length, 1);
  assert.equal(title[0].text,
               `${monthNames[today.getMonth()]} ${today.getFullYear()}`);
  assert.deepEqual(weekdays.map((c) => c.text), ["S", "M", "T", "W", "T", "F", "S"]);
  const columns = weekdays.map((c) => c.left);
  for (const week of weeks) {
    assert.equal(week.length, 7, "seven cells a week, and no empty row");
    assert.deepEqual(week.map((c) => c.left), columns, "the weekday's column");
  }
  const days = weeks.flat().filter((c) => c.text !== "");
  const length = new Date(today.getFullYear(), today.getMonth() + 1, 0).getDate();
  assert.deepEqual(days.map((c) => Number(c.text)),
                   Array.from({ length }, (_, i) => i + 1), "days in order");
  const firstWeekday = new Date(today.getFullYear(), today.getMonth(), 1).getDay();
  assert.equal(weeks[0].findIndex((c) => c.text === "1"), firstWeekday);
  const red = days.filter((c) => c.color === "rgb(255, 0, 0)");
  assert.deepEqual(red.map((c) => Number(c.text)), [today.getDate()],
                   "today, and only today, in red");
  return days.find((c) => Number(c.text) === today.getDate());
}

let browser;
let dir;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "calpage-browser-"));
  const root = process.getuid?.() === 0;
  browser = await chromium.launch({
    executablePath: findChromium(),
    chromiumSandbox: !root,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update",
      "--disable-sync", ...(root ? ["--no-sandbox"] : [])],
  });
});

after(async () => {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
});

test("the calendar shows the month with today in red", async () => {
  const { page: file, today } = updatedPage(dir, []);
  const page = await browser.newPage({ viewport: { width: 860, height: 320 } });
  await page.goto(pathToFileURL(file).href);
  const cell = checkCalendar(await readCalendar(page), today);
  assert.equal(cell.href, null);
  if (process.env.CALPAGE_SCREENSHOT)
    await page.screenshot({ path: process.env.CALPAGE_SCREENSHOT, fullPage: true });
  await page.close();
});

for (const url of ["https://example.org/diary?day=22&month=12",
  'https://example.org/q?a="quoted"&b=<x>&c=it\'s', ""]) {
  test(`in link mode today links to exactly ${JSON.stringify(url)}`, async () => {
    const { page: file, today } = updatedPage(dir, [url]);
    const page = await browser.newPage();
    await page.goto(pathToFileURL(file).href);
    const cell = checkCalendar(await readCalendar(page), today);
    assert.equal(cell.href, url);
    await page.close();
  });
}
