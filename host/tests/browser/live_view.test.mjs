// The live view (boatsim --serve) in a real browser: Debian's headless Chromium driven by
// playwright-core, the page found by its test ids. BOATSIM names the program; BOATSIM_IMAGE, when
// set, runs the firmware image instead of the host build; SCREENSHOT, when set, is where a picture
// of the page goes once the steps have passed. The browser is the chromium on PATH, or CHROMIUM.
// SCREENSHOTS, when set, is the directory that the pictures of the docs go to: live-view.png,
// live-world.png and plot.png, each taken once its checks have passed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const boatsimPath = process.env.BOATSIM;
const image = process.env.BOATSIM_IMAGE || "";
const flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  } catch {
    throw new Error("no chromium on PATH (Debian: apt-get install chromium), nor CHROMIUM set");
  }
}

// Starts boatsim --serve on a free port; resolves with the page's URL once it is listening.
function serve(args) {
  const child = spawn(boatsimPath, ["--serve", "127.0.0.1:0", ...args], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no URL from boatsim: " + err)), 10000);
    child.stderr.on("data", (chunk) => {
      err += chunk;
      const m = /live view on (http:\/\/\S+)/.exec(err);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on("exit", (code) => reject(new Error("boatsim exited with " + code + ": " + err)));
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, url, exited, stderr: () => err };
}

let browser, profile;
before(async () => {
  assert.ok(boatsimPath, "BOATSIM names the boatsim to test");
  profile = mkdtempSync(join(tmpdir(), "boatsim-chromium-"));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(), headless: true, args: flags,
    viewport: { width: 1280, height: 800 },
  });
});
after(async () => {
  if (browser) await browser.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// Per chart, how many pixels of its line's colour lie in its title band (the top 14 rows) or its
// foot band (the bottom 13), where its title and its highest and lowest values are written.
function chartLineInBands() {
  const found = {};
  for (const canvas of document.querySelectorAll("#charts canvas")) {
    const hex = canvas.dataset.color;
    const want = [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16));
    const g = canvas.getContext("2d");
    const w = canvas.width, h = canvas.height;
    let n = 0;
    for (const [y0, rows] of [[0, 14], [h - 13, 13]]) {
      const data = g.getImageData(0, y0, w, rows).data;
      for (let k = 0; k < data.length; k += 4)
        if (Math.abs(data[k] - want[0]) + Math.abs(data[k + 1] - want[1]) +
            Math.abs(data[k + 2] - want[2]) < 40) ++n;
    }
    if (n) found[canvas.id] = n;
  }
  return found;
}

// Waits poll on a timer: a page behind another gets no animation frames to poll on.
const byId = (page, id) => page.locator(`[data-testid="${id}"]`);

test("the page greets, steers, lets the sail go and trims it, all from boatsim", async () => {
  const boat = serve(image ? ["--image", image] : []);
  const url = await boat.url;
  const origin = new URL(url).origin;
  const page = await browser.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  page.on("websocket", (ws) => requests.push(ws.url()));
  try {
    await page.goto(url);
    // 1. The greeting on the console.
    await assert.doesNotReject(
      byId(page, "console").filter({ hasText: "bonjour bateau" }).waitFor({ timeout: 20000 }));
    // A bench run keeps the bench's view: no world figures, the heel slider there.
    assert.deepEqual(await page.evaluate(() => ({
      world: document.body.classList.contains("world"),
      figures: getComputedStyle(document.getElementById("world-figures")).display,
      heel: getComputedStyle(document.getElementById("heel").parentElement).display,
    })), { world: false, figures: "none", heel: "grid" });
    assert.equal(await byId(page, "wind-mps").isVisible(), false, "the world's wind speed shown");
    assert.equal(await byId(page, "gust").isVisible(), false, "the world's gust button shown");
    // 2. A command byte of 50: half speed, forward.
    await byId(page, "steer").fill("50");
    await page.waitForFunction(() =>
      document.querySelector('[data-testid="motor-duty"]').textContent === "50" &&
      document.querySelector('[data-testid="motor-dir"]').textContent === "forward",
      null, { timeout: 10000, polling: 100 });
    // 3. Heeled past the limit the sail is let go; upright again it is held.
    await byId(page, "heel").fill("75");
    await byId(page, "released").waitFor({ state: "attached", timeout: 10000 });
    await byId(page, "heel").fill("0");
    await byId(page, "released").waitFor({ state: "detached", timeout: 10000 });
    // 4. The wind on the beam: the sail at 30 degrees.
    await byId(page, "wind").fill("90");
    await page.waitForFunction(() =>
      document.querySelector('[data-testid="sail-deg"]').textContent === "30", null,
      { timeout: 10000, polling: 100 });
    const t = Number(await byId(page, "sim-time").textContent());
    assert.ok(t > 0, "simulated time goes on");
    // 5. Whatever the values, no chart's line runs through its title or its figures: the bands
    // at the top and the bottom of each chart hold none of its line's colour.
    await byId(page, "steer").fill("-70");
    await byId(page, "heel").fill("30");
    await page.waitForTimeout(2500);
    const crossings = await page.evaluate(chartLineInBands);
    assert.deepEqual(crossings, {}, "chart lines through their labels");
    if (process.env.SCREENSHOTS && !image)
      await page.screenshot({ path: join(process.env.SCREENSHOTS, "live-view.png"), fullPage: true });
    // Everything the page asked for came from boatsim itself.
    const foreign = requests.filter((u) => !(u.startsWith(origin + "/") ||
      u.startsWith(origin.replace(/^http/, "ws") + "/")));
    assert.deepEqual(foreign, [], "requests outside boatsim");
    assert.ok(requests.length >= 2, "the page and its WebSocket: " + requests.join(" "));
  } finally {
    await page.close();
    boat.child.kill("SIGINT");
    const { code } = await boat.exited;
    assert.equal(code, 130, boat.stderr());
  }
});

const simTime = async (page) => Number(await byId(page, "sim-time").textContent());

test("two browsers: the last control wins; pause, step, resume and reset", async () => {
  const boat = serve(image ? ["--image", image] : []);
  const url = await boat.url;
  const a = await browser.newPage(), b = await browser.newPage();
  const motorIs = (page, duty, dir) => page.waitForFunction(([duty, dir]) =>
    document.querySelector('[data-testid="motor-duty"]').textContent === duty &&
    document.querySelector('[data-testid="motor-dir"]').textContent === dir, [duty, dir],
    { timeout: 10000, polling: 100 });
  try {
    await a.goto(url);
    await b.goto(url);
    for (const page of [a, b])
      await byId(page, "console").filter({ hasText: "bonjour bateau" }).waitFor({ timeout: 20000 });
    await byId(a, "steer").fill("50");
    await motorIs(b, "50", "forward");
    await byId(b, "steer").fill("-30");
    await motorIs(a, "30", "reverse");
    // Paused, time stands still; a step is one loop pass, a line of the boat's; then paused again.
    await a.click("#pause");
    await a.waitForFunction(() => document.getElementById("pace").textContent === "paused", null,
      { polling: 100 });
    const paused = await simTime(a);
    await a.waitForTimeout(500);
    assert.equal(await simTime(a), paused);
    const lines = (await byId(a, "console").textContent()).split("\n").length;
    await a.click("#step");
    await a.waitForFunction((t) =>
      Number(document.querySelector('[data-testid="sim-time"]').textContent) > t, paused,
      { polling: 100 });
    await a.waitForTimeout(300);
    const stepped = await simTime(a);
    assert.ok(stepped - paused < 0.1, `one pass is about 26 ms: ${paused} to ${stepped}`);
    // Up to the end of a whole line: the one the pause cut, if any, and the next.
    const text = await byId(a, "console").textContent();
    assert.ok(text.endsWith("\n"), text.slice(-40));
    assert.ok([lines + 1, lines + 2].includes(text.split("\n").length), text.slice(-80));
    await a.click("#resume");
    await b.waitForFunction((t) =>
      Number(document.querySelector('[data-testid="sim-time"]').textContent) > t + 0.5, stepped,
      { polling: 100 });
    // A reset: the boat from power-on, the page reconnected, the greeting again.
    await b.click("#reset");
    await a.waitForFunction((t) =>
      Number(document.querySelector('[data-testid="sim-time"]').textContent) < t &&
      document.querySelector('[data-testid="console"]').textContent.startsWith("bonjour bateau"),
      stepped, { timeout: 20000, polling: 100 });
    await motorIs(a, "0", "reverse");
    // A reload reconnects.
    await b.reload();
    await byId(b, "console").filter({ hasText: "bonjour bateau" }).waitFor({ timeout: 20000 });
  } finally {
    await a.close();
    await b.close();
    boat.child.kill("SIGINT");
    const { code } = await boat.exited;
    assert.equal(code, 130, boat.stderr());
  }
});

test("malformed controls are ignored with a warning, and the boat sails on", async () => {
  const boat = serve(["--speed", "max"]);
  const url = await boat.url;
  const page = await browser.newPage();
  try {
    await page.goto(url);
    // At full speed the greeting has long scrolled out of the console kept for the page.
    await byId(page, "console").filter({ hasText: "Tension de la pile" }).waitFor({ timeout: 20000 });
    const before = Number(await byId(page, "sim-time").textContent());
    await page.evaluate(async () => {
      const ws = new WebSocket("ws://" + location.host + "/live");
      await new Promise((ok) => { ws.onopen = ok; });
      for (const bad of ["", "{", "[1,2]", "{\"type\":7}", "{\"type\":\"steer\"}",
        "{\"type\":\"steer\",\"value\":300}", "{\"type\":\"steer\",\"value\":1.5}",
        "{\"type\":\"jibe\"}", "{\"type\":\"wind\",\"value\":\"90\"}", "x".repeat(300),
        "{\"type\":\"gust\",\"value\":1}", "{\"type\":\"wind_mps\",\"value\":41}",
        "{\"type\":\"wind\",\"value\":1e999}", "{\"type\":\"steer\",\"value\":5,\"x\":1}",
        // Well formed, but this run has no world.
        "{\"type\":\"gust\"}", "{\"type\":\"wind_mps\",\"value\":8}"])
        ws.send(bad);
      ws.send(new Uint8Array([0xff, 0xfe, 0x00]));
      await new Promise((ok) => setTimeout(ok, 300));
      ws.close();
    });
    await page.waitForFunction((t) =>
      Number(document.querySelector('[data-testid="sim-time"]').textContent) > t + 1, before,
      { timeout: 10000, polling: 100 });
    // One line a second of each kind: the first in full, then how many more.
    const said = () => {
      const lines = boat.stderr().split("\n").filter((l) => /ignored a control/.test(l));
      const more = lines.map((l) => /: (\d+) more in the last second/.exec(l));
      return { lines, count: more.reduce((n, m) => n + (m ? Number(m[1]) : 1), 0) };
    };
    for (let k = 0; k < 50 && said().count < 16; k++) await new Promise((ok) => setTimeout(ok, 100));
    assert.ok(said().count >= 16, boat.stderr());
    assert.ok(said().lines.length <= 4, boat.stderr());
    assert.match(boat.stderr(), /ignored a control this run cannot take: no world in this run/);
  } finally {
    await page.close();
    boat.child.kill("SIGTERM");
    const { code } = await boat.exited;
    assert.equal(code, 143, boat.stderr());
  }
});

test("with a token, the page and its WebSocket need it", async () => {
  const boat = serve(["--serve-token", "s3cret-Token"]);
  const url = await boat.url;
  const bare = url.replace(/\?.*$/, "");
  try {
    assert.match(url, /\?token=s3cret-Token$/);
    assert.equal((await fetch(bare)).status, 403);
    assert.equal((await fetch(bare + "?token=s3cret-Tokem")).status, 403);
    assert.equal((await fetch(url)).status, 200);
    const page = await browser.newPage();
    try {
      await page.goto(url);
      await byId(page, "console").filter({ hasText: "bonjour bateau" }).waitFor({ timeout: 20000 });
      const refused = await page.evaluate(() => new Promise((done) => {
        const ws = new WebSocket("ws://" + location.host + "/live");
        ws.onopen = () => done("opened");
        ws.onerror = () => done("refused");
      }));
      assert.equal(refused, "refused");
    } finally {
      await page.close();
    }
    assert.match(boat.stderr(), /refused a WebSocket without the right token/);
  } finally {
    boat.child.kill("SIGINT");
    await boat.exited;
  }
});

test("the header's buttons keep their place as the time and the pace change", async () => {
  const boat = serve(["--speed", "max"]);
  const url = await boat.url;
  const page = await browser.newPage();
  const place = () => page.evaluate(() => ({
    t: document.querySelector('[data-testid="sim-time"]').textContent,
    x: ["pause", "resume", "step", "reset"].map((id) =>
      document.getElementById(id).getBoundingClientRect().x),
  }));
  try {
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById("pace").textContent !== "", null,
      { polling: 100 });
    // From a time of a few digits to one of many, as the frames come.
    const seen = [await place()];
    while (Number(seen[seen.length - 1].t) < 2000) {
      await page.waitForTimeout(50);
      seen.push(await place());
    }
    await page.click("#pause");
    await page.waitForFunction(() => document.getElementById("pace").textContent === "paused",
      null, { polling: 100 });
    seen.push(await place());
    const lengths = new Set(seen.map((p) => p.t.length));
    assert.ok(lengths.size >= 2, "the time grew by a digit at least: " + [...lengths]);
    // Layout rounds to 1/64 px; a digit more would move them by a character's width.
    for (const p of seen)
      assert.ok(p.x.every((x, k) => Math.abs(x - seen[0].x[k]) < 0.5),
        `at t = ${p.t} the buttons moved: ${p.x} against ${seen[0].x} at t = ${seen[0].t}`);
  } finally {
    await page.close();
    boat.child.kill("SIGINT");
    await boat.exited;
  }
});

test("the plot's texts cover none of each other", async () => {
  const dir = mkdtempSync(join(tmpdir(), "boatsim-plot-"));
  const page = await browser.newPage();
  try {
    const svg = join(dir, "run.svg");
    execFileSync(boatsimPath, ["--quiet", "--plot", svg, ...(image ? ["--image", image] : [])],
      { stdio: ["ignore", "ignore", "inherit"] });
    assert.ok(existsSync(svg));
    await page.setViewportSize({ width: 1000, height: 1000 });  // the plot's own size
    await page.goto("file://" + svg);
    const overlaps = await page.evaluate(() => {
      const boxes = [...document.querySelectorAll("text")]
        .filter((t) => t.textContent.trim() !== "")
        .map((t) => ({ text: t.textContent.trim(), r: t.getBoundingClientRect() }));
      const found = [];
      for (let i = 0; i < boxes.length; ++i)
        for (let j = i + 1; j < boxes.length; ++j) {
          const a = boxes[i].r, b = boxes[j].r;
          const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (w > 1 && h > 1) found.push(boxes[i].text + " / " + boxes[j].text);
        }
      return { texts: boxes.length, found };
    });
    assert.ok(overlaps.texts > 40, "the plot's texts: " + overlaps.texts);
    assert.deepEqual(overlaps.found, [], "texts of the plot over each other");
    if (process.env.SCREENSHOTS && !image)
      await page.screenshot({ path: join(process.env.SCREENSHOTS, "plot.png") });
  } finally {
    await page.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

// The page's world figures, as numbers.
const worldFigures = (page) => page.evaluate(() => {
  const n = (id) => Number(document.getElementById(id).textContent);
  return { t: n("sim-time"), heading: n("heading"), windFrom: n("wind-from"), mps: n("true-mps"),
    vane: n("vane-on-hull"), boom: n("boom"), heel: n("heel-v"), capsizes: n("capsizes"),
    turned: document.getElementById("boat").getAttribute("transform") };
});

// Watches the figures for `seconds` of simulated time, however fast the run goes on this
// machine; the least and the most of each.
async function watch(page, seconds) {
  const seen = [await worldFigures(page)];
  const until = seen[0].t + seconds, giveUp = Date.now() + 60000;
  while (seen[seen.length - 1].t < until && Date.now() < giveUp) {
    await page.waitForTimeout(100);
    seen.push(await worldFigures(page));
  }
  assert.ok(seen[seen.length - 1].t >= until, "the run stood still");
  const span = (k) => [Math.min(...seen.map((f) => f[k])), Math.max(...seen.map((f) => f[k]))];
  return { last: seen[seen.length - 1], span };
}

test("a world run: steered round, the wind set and a gust; it turns, trims, heels, lets go, comes up and capsizes",
  async () => {
  const dir = mkdtempSync(join(tmpdir(), "boatsim-world-"));
  const scenario = join(dir, "world.json");
  writeFileSync(scenario, JSON.stringify({ world: { wind_from_deg: [[0, 90]], wind_mps: [[0, 5]] } }));
  const boat = serve(["--scenario", scenario, ...(image ? ["--image", image] : [])]);
  const url = await boat.url;
  const page = await browser.newPage();
  const waitFor = (fn, arg, timeout = 15000) =>
    page.waitForFunction(fn, arg, { timeout, polling: 100 });
  try {
    await page.goto(url);
    await waitFor(() => document.body.classList.contains("world"));
    await byId(page, "console").filter({ hasText: "bonjour bateau" }).waitFor({ timeout: 20000 });
    // The hand has turned the vane through its index; the firmware trims.
    await waitFor(() => Number(document.getElementById("sim-time").textContent) > 2);
    const start = await worldFigures(page);
    assert.equal(start.windFrom, 90);
    // 1. Steered to starboard the heading grows, the boat drawn turned; the apparent wind goes
    // round, so the vane on the hull and the boom swing.
    await byId(page, "steer").fill("60");
    await waitFor((h) => Number(document.getElementById("heading").textContent) > h + 20,
      start.heading);
    const starboard = await watch(page, 3);
    assert.ok(starboard.last.heading > start.heading + 90, JSON.stringify(starboard.last));
    const [vaneLo, vaneHi] = starboard.span("vane"), [boomLo, boomHi] = starboard.span("boom");
    assert.ok(vaneHi - vaneLo > 45, `the vane on the hull: ${vaneLo} to ${vaneHi}`);
    assert.ok(boomHi - boomLo > 20, `the boom: ${boomLo} to ${boomHi}`);
    const drawn = /rotate\((-?[\d.]+)\)/.exec(starboard.last.turned);
    assert.ok(drawn && Math.abs(Number(drawn[1]) - starboard.last.heading) < 20, starboard.last.turned);
    // 2. To port, it comes back.
    await byId(page, "steer").fill("-60");
    const turnedAt = (await worldFigures(page)).heading;
    await waitFor((h) => Number(document.getElementById("heading").textContent) < h - 90, turnedAt);
    await byId(page, "steer").fill("0");
    await waitFor(() => document.querySelector('[data-testid="motor-duty"]').textContent === "0");
    // 3. The wind from the other side: the true wind moves at once, the vane swings round after
    // it and settles where the wind now comes from on the hull.
    const before = await worldFigures(page);
    const windTo = Math.round((((before.windFrom + 180) % 360) + 360) % 360);
    await byId(page, "wind").fill(String(windTo));
    await waitFor((w) => Math.abs(Number(document.getElementById("wind-from").textContent) - w) < 0.5,
      windTo, 5000);
    const after = (await watch(page, 2.5)).last;
    const wrap = (a) => ((((a + 180) % 360) + 360) % 360) - 180;
    assert.ok(Math.abs(wrap(after.vane - before.vane)) > 150, `the vane from ${before.vane} to ${after.vane}`);
    assert.ok(Math.abs(wrap(after.vane - (windTo - after.heading))) < 15,
      `the vane at ${after.vane} on the hull, the wind from ${windTo} at heading ${after.heading}`);
    // 4. A stronger wind heels the boat further: over the same time, more heel.
    const calm = await watch(page, 1.5);
    const calmHeel = Math.max(...calm.span("heel").map(Math.abs));
    await byId(page, "wind-mps").fill("10");
    await waitFor(() => Number(document.getElementById("true-mps").textContent) === 10, null, 5000);
    const windy = await watch(page, 1.5);
    const windyHeel = Math.max(...windy.span("heel").map(Math.abs));
    assert.ok(windyHeel > calmHeel + 5, `heel ${calmHeel} at 5 m/s, ${windyHeel} at 10`);
    // 5. A gust: the wind rises by the world's live gust factor (1.5) and falls back.
    await page.click("#gust");
    await waitFor(() => Number(document.getElementById("true-mps").textContent) > 14.5, null, 5000);
    if (process.env.SCREENSHOTS && !image)
      await page.screenshot({ path: join(process.env.SCREENSHOTS, "live-world.png"), fullPage: true });
    if (process.env.WORLD_SCREENSHOT)
      await page.screenshot({ path: process.env.WORLD_SCREENSHOT, fullPage: true });
    await waitFor(() => Number(document.getElementById("true-mps").textContent) === 10, null, 10000);
    // 6. On the beam in 17 m/s the heel passes the guard's limit: the sail is let go, the boat
    // comes up and the law sheets in again.
    const beam = Math.round(((((await worldFigures(page)).heading + 90) % 360) + 360) % 360);
    await byId(page, "wind").fill(String(beam));
    await byId(page, "wind-mps").fill("17");
    await byId(page, "released").waitFor({ state: "attached", timeout: 15000 });
    await byId(page, "released").waitFor({ state: "detached", timeout: 5000 });
    // 7. A storm far past the guard's design wind lays the boat down: the capsize is counted and
    // marked.
    await byId(page, "wind-mps").fill("35");
    await waitFor(() => Number(document.getElementById("capsizes").textContent) > 0, null, 15000);
    await byId(page, "capsized").waitFor({ state: "attached", timeout: 5000 });
    assert.match(await page.locator("#heel-text").textContent(), /CAPSIZED/);
  } finally {
    await page.close();
    boat.child.kill("SIGINT");
    const { code } = await boat.exited;
    rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 130, boat.stderr());
  }
});
