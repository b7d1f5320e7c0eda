// browser.js NODE_MODULES URL SESSION_ID USER accept|refuse: opens URL in headless Chromium
// (Debian's, or $CHROMIUM) with the session cookie set and prints what loaded as JSON.
// accept: the page and its 20 assets answer 200, every stylesheet, script and image took
// effect, and the page names USER (the application read it from the token). refuse: the page
// is answered 401 and no asset is asked for. Exit status 0 when that holds.
const path = require("path");
const fs = require("fs");
const os = require("os");
const [modules, url, session, user, mode] = process.argv.slice(2);
const puppeteer = require(path.join(modules, "puppeteer-core"));

function chromium() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const dir of (process.env.PATH || "").split(":")) {
        const candidate = path.join(dir, "chromium");
        if (fs.existsSync(candidate)) return candidate;
    }
    throw new Error("no chromium on PATH");
}

(async () => {
    const host = new URL(url).hostname;
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vellgard-chromium-"));
    const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", `--host-resolver-rules=MAP ${host} 127.0.0.1`];
    // Chromium refuses to start as root with its sandbox.
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    const browser = await puppeteer.launch({executablePath: chromium(), headless: true, args, userDataDir: profile});
    let ok = false;
    try {
        const page = await browser.newPage();
        await page.setCookie({name: "taliro-pmx-session", value: session, domain: host, path: "/"});
        const assets = [];
        page.on("response", (r) => { if (new URL(r.url()).pathname.startsWith("/assets/")) assets.push(r.status()); });
        const main = await page.goto(url, {waitUntil: "load", timeout: 30000});
        const seen = await page.evaluate(() => ({
            user: document.getElementById("user")?.textContent ?? null,
            scripts: window.loadedScripts ?? 0,
            stylesheets: Array.from(document.styleSheets).filter((s) => s.cssRules.length > 0).length,
            images: Array.from(document.images).filter((i) => i.complete && i.naturalWidth > 0).length,
        }));
        const result = {status: main.status(), assets: assets.length, assets_ok: assets.filter((s) => s === 200).length, ...seen};
        console.log(JSON.stringify(result));
        ok = mode === "accept"
            ? result.status === 200 && result.assets === 20 && result.assets_ok === 20 && result.user === user &&
              result.scripts === 5 && result.stylesheets === 5 && result.images === 10
            : result.status === 401 && result.assets === 0;
    } finally {
        await browser.close();
        fs.rmSync(profile, {recursive: true, force: true});
    }
    process.exit(ok ? 0 : 1);
})().catch((e) => { console.error(e); process.exit(2); });
