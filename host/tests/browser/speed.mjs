// The live view's cost at full speed: the same scenario run with --quiet, then with --serve
// --speed max and one headless Chromium watching, each to its end; prints both real-time factors
// and their ratio. playwright-core is the browser tests' (ctest's browser_npm_ci installs it in
// build/host/browser), found from here or from beside BOATSIM:
//   BOATSIM=build/host/boatsim node host/tests/browser/speed.mjs [--image FILE] [boatsim args...]
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const boatsim = process.env.BOATSIM || "build/host/boatsim";
// playwright-core from beside this file (the build's copy), else from the build's browser tests
// beside BOATSIM, where their set-up installed it.
async function playwright() {
  try {
    return await import("playwright-core");
  } catch {
    const beside = resolve(dirname(boatsim), "browser", "package.json");
    try {
      return await import(pathToFileURL(createRequire(beside).resolve("playwright-core")).href);
    } catch {
      throw new Error("no playwright-core here nor in " + dirname(beside) +
        ": run the browser tests' set-up first (ctest --preset host -R browser_npm_ci)");
    }
  }
}
const pw = await playwright();
const chromium = pw.chromium ?? pw.default.chromium;  // a CommonJS module's exports, imported
const args = process.argv.slice(2);
const duration = args.indexOf("--duration");
if (duration < 0) throw new Error("give --duration SECONDS: the run's length");
const seconds = Number(args[duration + 1]);
const flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

function run(extra, onUrl) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const child = spawn(boatsim, [...args, ...extra], { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (chunk) => {
      err += chunk;
      const m = /live view on (http:\/\/\S+)/.exec(err);
      if (m && onUrl) { onUrl(m[1]); onUrl = null; }
    });
    child.on("exit", (code) => {
      // The whole process, start-up and the browser's connection included, for both.
      const wall = (performance.now() - start) / 1000;
      if (code !== 0) reject(new Error("boatsim exited with " + code + ": " + err));
      else resolve({ wall, factor: Math.round(seconds / wall) });
    });
  });
}

const chromiumPath = process.env.CHROMIUM ||
  execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const profile = mkdtempSync(join(tmpdir(), "boatsim-chromium-"));
const browser = await chromium.launchPersistentContext(profile,
  { executablePath: chromiumPath, headless: true, args: flags });
try {
  const quiet = await run(["--quiet"]);
  let frames = 0;
  const page = await browser.newPage();
  page.on("websocket", (ws) => ws.on("framereceived", () => ++frames));
  const served = await run(["--serve", "127.0.0.1:0", "--speed", "max"], (url) => page.goto(url));
  console.log(`--quiet: ${quiet.factor}x real time (${quiet.wall.toFixed(2)} s)`);
  console.log(`--serve --speed max, one browser: ${served.factor}x real time (${served.wall.toFixed(2)} s, ` +
    `${frames} frames, ${(frames / served.wall).toFixed(1)} a second)`);
  console.log(`served at ${(100 * quiet.wall / served.wall).toFixed(0)} % of the speed of --quiet`);
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
