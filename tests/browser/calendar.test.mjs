// Opens a page that calpage updated in headless Chromium and checks what a
// person sees: one table, the month's title, the weekday row, weeks of seven
// cells in the same columns, the days in order, and today alone in red
// (in link mode, a link to exactly the URL given).
//
// A page whose site styles every table heavily keeps a readable calendar
// with the README's wrapper and CSS, at a desktop's and a phone's width.
//
// Environment: CALPAGE (the binary), CALPAGE_EXAMPLE (the page to update),
// CALPAGE_README (the README, whose wrapper and CSS are tried),
// CALPAGE_SCREENSHOT and CALPAGE_STYLED_SCREENSHOT (where to save
// pictures, optional), CHROMIUM (the browser, else the chromium found on
// PATH).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync, execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync }
  from "node:fs";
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

// Runs calpage on a fresh copy of the example page (or on the text given);
// returns the page's path and the local date the run saw.
function updatedPage(dir, args, text = null) {
  for (;;) {
    const page = join(dir, "index.htm");
    if (text === null) copyFileSync(process.env.CALPAGE_EXAMPLE, page);
    else writeFileSync(page, text);
    const before = new Date();
    const run = spawnSync(process.env.CALPAGE, ["index.htm", ...args],
                          { cwd: dir, encoding: "utf8" });
    const after = new Date();
    assert.equal(run.status, 1, `calpage failed: ${run.stdout}`);
    assert.equal(run.stdout, "");
    if (localDay(before) === localDay(after)) return { page, today: before };
  }
}

// What the browser shows of the calendar table, the tables selector finds.
async function readCalendar(page, selector = "table") {
  return page.evaluate((selector) => {
    const tables = [...document.querySelectorAll(selector)];
    const rows = [...tables[0].rows].map((row) =>
      [...row.cells].map((cell) => {
        const deepest = cell.querySelector("font") ?? cell;
        const link = cell.querySelector("a");
        const box = cell.getBoundingClientRect();
        const style = getComputedStyle(cell);
        return {
          text: cell.textContent.trim(),
          left: Math.round(box.left),
          right: Math.round(box.right),
          width: Math.round(box.width),
          color: getComputedStyle(deepest).color,
          weight: Number(getComputedStyle(deepest).fontWeight),
          align: style.textAlign,
          padding: parseFloat(style.paddingLeft),
          border: parseFloat(style.borderLeftWidth),
          background: style.backgroundColor,
          rowBackground: getComputedStyle(row).backgroundColor,
          href: link ? link.getAttribute("href") : null,
        };
      }));
    return { tables: tables.length, rows };
  }, selector);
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

// A documentation theme's table style, as heavy as such themes make it:
// every table full width, every cell padded, bordered and shaded, rows in
// zebra stripes, and the content's tables styled again, by rules more
// specific than the common ones.
const heavyStyle = `
body { font: 16px/1.6 sans-serif; margin: 0 12px; }
table { width: 100%; border-collapse: collapse; margin: 1.5em 0; font-size: 1.2em; }
table td, table th { padding: 12px 24px; border: 2px solid #353535;
  background: #f4f4f4; text-align: left; min-width: 3em; }
tr:nth-child(even) td { background: rgb(200, 220, 255); }
tbody tr:nth-child(odd) { background: rgb(255, 230, 200); }
.content table td { padding: 12px 24px; border: 2px solid #353535;
  text-align: left; }
`;
const unstyled = "rgba(0, 0, 0, 0)";

// The README's wrapper (its first HTML example) and CSS (its first CSS
// block), in a page of a site styled heavily, with one table of the site's
// own outside the wrapper.
function styledPage(withReadmeCss) {
  const readme = readFileSync(process.env.CALPAGE_README, "utf8");
  const block = (language) => {
    const found = readme.match(new RegExp("```" + language + "\\n([^]*?)```"));
    assert.ok(found, `the README has a ${language} block`);
    return found[1];
  };
  const wrapper = block("html");
  assert.match(wrapper, /class="calpage"/, "the README's markers are wrapped");
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>${heavyStyle}</style>
${withReadmeCss ? `<style>${block("css")}</style>` : ""}
</head><body>
<div class="content">
<h1>A site</h1>
<table><tr><td>the site's own table</td><td>stays as it is</td></tr></table>
${wrapper}
</div>
</body></html>
`;
}

for (const width of [1024, 360]) {
  test(`a site's heavy table style takes the calendar over at ${width} px`,
       async () => {
    const { page: file } = updatedPage(dir, [], styledPage(false));
    const page = await browser.newPage({ viewport: { width, height: 640 } });
    await page.goto(pathToFileURL(file).href);
    const cells = (await readCalendar(page, ".calpage table")).rows.flat();
    assert.ok(cells.every((c) => c.padding >= 12 && c.border >= 2));
    assert.ok(cells.some((c) => c.background === "rgb(200, 220, 255)"),
              "the site's zebra stripes show in the calendar");
    if (width === 360)
      assert.ok(Math.max(...cells.map((c) => c.right)) > width,
                "the last columns are cut off");
    await page.close();
  });

  test(`the README's CSS keeps the calendar readable at ${width} px`,
       async () => {
    const { page: file, today } = updatedPage(dir, [], styledPage(true));
    const page = await browser.newPage({ viewport: { width, height: 640 } });
    await page.goto(pathToFileURL(file).href);
    const calendar = await readCalendar(page, ".calpage table");
    const cell = checkCalendar(calendar, today);
    const [title, ...rest] = calendar.rows;
    const cells = rest.flat();
    assert.ok(Math.max(...cells.map((c) => c.right)) <= width - 12,
              "every column in view");
    assert.ok(cells.every((c) => c.padding <= 3 && c.border === 0),
              "no padding or borders of the site's");
    assert.ok(calendar.rows.flat().every((c) => c.background === unstyled &&
                                         c.rowBackground === unstyled),
              "no zebra stripes of the site's");
    assert.ok(cells.every((c) => c.align === "right"), "days right-aligned");
    assert.equal(title[0].align, "center");
    assert.ok(cell.weight >= 700, "today in bold as well as in red");
    assert.ok(cells.filter((c) => c !== cell && c.text !== "")
                   .every((c) => c.weight < 700), "today alone in bold");
    const site = await readCalendar(page, ".content > table");
    assert.equal(site.rows[0][0].padding, 24, "the site's own table keeps its style");
    assert.equal(site.rows[0][0].rowBackground, "rgb(255, 230, 200)",
                 "and its stripes");
    if (process.env.CALPAGE_STYLED_SCREENSHOT && width === 360)
      await page.screenshot({ path: process.env.CALPAGE_STYLED_SCREENSHOT,
                              fullPage: true });
    await page.close();
  });
}
