// The Linux packages as people get them. scripts/release packs the tested build into both .debs
// and the per-user bundle, signs them with a key made here and writes the manifest; dpkg-deb and
// lintian check the .debs; apt-get installs them on this machine (removed again afterwards);
// systemd-analyze checks the server's unit, and the installed server, started as the unit starts
// it, serves the installed site and the release to Chromium; the bundle's install script puts
// the program under a throwaway user's data folder and makes korvel:// links open it.
//
// Installing needs root (or sudo without a password), as on CI.

import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import {
  chmodSync, cpSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { createInvite } from "./support/chat.js";
import { launchBrowser, newPerson } from "./support/harness.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const BUILD = process.env.KORVEL_SERVER_BIN
  ? path.dirname(path.dirname(path.resolve(process.env.KORVEL_SERVER_BIN)))
  : path.join(ROOT, "build");
const VERSION = /^CMAKE_PROJECT_VERSION:STATIC=(.*)$/m.exec(readFileSync(path.join(BUILD, "CMakeCache.txt"), "utf8"))[1];
const ARCH = execFileSync("dpkg", ["--print-architecture"], { encoding: "utf8" }).trim();
const MACHINE = execFileSync("uname", ["-m"], { encoding: "utf8" }).trim();
const DEB = `korvel_${VERSION.replace("-", "~")}_${ARCH}.deb`;
const SERVER_DEB = `korvel-server_${VERSION.replace("-", "~")}_${ARCH}.deb`;
const BUNDLE = `korvel-${VERSION}-linux-${MACHINE}.tar.gz`;
const DESKTOP_ID = "korvel.desktop.desktop";
const ICON_SIZES = ["16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"];

/** Runs a program and returns its standard output; a failure carries everything it said. */
function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: "utf8", maxBuffer: 64 * 1024 * 1024, ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(" ")} exited with ${result.status}:\n${result.stdout}\n${result.stderr}`);
  }
  return result.stdout;
}

function asRoot(command, args, options) {
  return process.getuid() === 0 ? run(command, args, options) : run("sudo", ["-n", "--", command, ...args], options);
}

function installed(pkg) {
  return spawnSync("dpkg-query", ["-W", "-f=${db:Status-Status}", pkg], { encoding: "utf8" }).stdout === "installed";
}

/** Every file and link under `folder`, relative, sorted; links as `name -> target`. */
function tree(folder) {
  const entries = [];
  const walk = (relative) => {
    for (const name of readdirSync(path.join(folder, relative)).sort()) {
      const item = path.join(relative, name);
      const stat = lstatSync(path.join(folder, item));
      if (stat.isSymbolicLink()) entries.push(`${item} -> ${readlinkSync(path.join(folder, item))}`);
      else if (stat.isDirectory()) walk(item);
      else entries.push(item);
    }
  };
  walk("");
  return entries.sort();
}

describe("Linux packages", () => {
  // World-readable, so the server can run as its own user and read the release from here.
  const scratch = mkdtempSync(path.join(tmpdir(), "korvel-packages-"));
  chmodSync(scratch, 0o755);
  const release = path.join(scratch, "release");
  const publicKey = path.join(scratch, "minisign.pub");
  const secretKey = path.join(scratch, "minisign.key");
  const notes = "Invite links open the program.\nSigned updates.";
  const baseUrl = "http://127.0.0.1/downloads";
  const hadServerUser = spawnSync("getent", ["passwd", "korvel-server"]).status === 0;
  let manifest = null;
  /** @type {Promise<{status: number, output: string}>} lintian, run while the other tests go on */
  let lintian = null;

  before(() => {
    run("minisign", ["-G", "-W", "-p", publicKey, "-s", secretKey]);
    // The tested build as it is: nothing is compiled again.
    run(path.join(ROOT, "scripts/release"), ["--build-dir", BUILD, "--no-build", "--key", secretKey,
      "--public-key", publicKey, "--base-url", baseUrl, "--notes", notes, "--out", release]);
    chmodSync(release, 0o755);
    manifest = JSON.parse(readFileSync(path.join(release, "update.json"), "utf8"));
    lintian = new Promise((resolve, reject) => {
      const child = spawn("lintian", ["--fail-on", "error,warning", "--tag-display-limit", "0",
        path.join(release, DEB), path.join(release, SERVER_DEB)], { stdio: ["ignore", "pipe", "pipe"] });
      let output = "";
      child.stdout.on("data", (chunk) => { output += chunk; });
      child.stderr.on("data", (chunk) => { output += chunk; });
      child.on("error", reject);
      child.on("close", (status) => resolve({ status, output }));
    });
  });

  after(async () => {
    await lintian?.catch(() => {});
    if (installed("korvel") || installed("korvel-server")) {
      asRoot("apt-get", ["purge", "-y", "-qq", "korvel", "korvel-server"], { env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" } });
    }
    // Debian keeps a package's system user after a purge; this machine gets back what it had.
    if (!hadServerUser && spawnSync("getent", ["passwd", "korvel-server"]).status === 0) {
      asRoot("deluser", ["--quiet", "--system", "korvel-server"]);
    }
    rmSync(scratch, { recursive: true, force: true });
  });

  test("the release folder holds the packages, each signature verifies, and the manifest lists them", () => {
    assert.deepEqual(readdirSync(release).sort(), [
      BUNDLE, `${BUNDLE}.minisig`, SERVER_DEB, `${SERVER_DEB}.minisig`, DEB, `${DEB}.minisig`, "update.json",
    ].sort());
    assert.deepEqual(Object.keys(manifest), ["version", "notes", "pub_date", "platforms", "public_key"]);
    assert.equal(manifest.version, VERSION);
    assert.equal(manifest.notes, notes);
    assert.match(manifest.pub_date, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
    assert.ok(Math.abs(Date.parse(manifest.pub_date) - Date.now()) < 10 * 60 * 1000, manifest.pub_date);
    assert.equal(manifest.public_key, readFileSync(publicKey).toString("base64"));
    const files = { [`linux-${MACHINE}`]: BUNDLE, [`linux-${MACHINE}-bundle`]: BUNDLE, [`linux-${MACHINE}-deb`]: DEB };
    assert.deepEqual(Object.keys(manifest.platforms), Object.keys(files));

    const checks = path.join(scratch, "checks");
    mkdirSync(checks);
    for (const [key, file] of Object.entries(files)) {
      const entry = manifest.platforms[key];
      assert.deepEqual(Object.keys(entry), ["url", "signature", "size"], key);
      assert.equal(entry.url, `${baseUrl}/${file}`, key);
      assert.equal(entry.size, readFileSync(path.join(release, file)).length, key);
      // The signature is the whole .minisig text; as a file again it verifies the package.
      const signature = Buffer.from(entry.signature, "base64");
      assert.equal(signature.toString("base64"), entry.signature, `${key}: standard base64`);
      assert.deepEqual(signature, readFileSync(path.join(release, `${file}.minisig`)), key);
      const signatureFile = path.join(checks, `${key}.minisig`);
      writeFileSync(signatureFile, signature);
      const verified = run("minisign", ["-V", "-p", publicKey, "-x", signatureFile, "-m", path.join(release, file)]);
      assert.match(verified, new RegExp(`^Trusted comment: korvel ${VERSION.replaceAll(".", "\\.")}$`, "m"));
      // One changed byte, and the same signature no longer verifies.
      const tampered = path.join(checks, file);
      const bytes = readFileSync(path.join(release, file));
      bytes[bytes.length >> 1] ^= 1;
      writeFileSync(tampered, bytes);
      assert.notEqual(spawnSync("minisign", ["-V", "-p", publicKey, "-x", signatureFile, "-m", tampered]).status, 0, key);
    }
  });

  test("installed with apt-get, the server runs as the unit runs it and serves the site and the release to Chromium", { timeout: 120000 }, async () => {
    asRoot("apt-get", ["install", "-y", "-qq", "--no-install-recommends", path.join(release, DEB), path.join(release, SERVER_DEB)],
      { env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" } });
    assert.ok(installed("korvel") && installed("korvel-server"));
    const account = run("getent", ["passwd", "korvel-server"]).trim().split(":");
    assert.deepEqual([account[5], account[6]], ["/nonexistent", "/usr/sbin/nologin"]);
    assert.ok(Number(account[2]) < 1000, "a system user");

    const unit = "/lib/systemd/system/korvel-server.service";
    const verify = spawnSync("systemd-analyze", ["verify", unit], { encoding: "utf8" });
    assert.equal(verify.status, 0, verify.stdout + verify.stderr);
    assert.deepEqual(`${verify.stdout}${verify.stderr}`.split("\n").filter((line) => line.includes("korvel")), []);

    // The unit's own command line, with the default file's options replaced by a free port and
    // the release folder, run as the unit's user.
    const unitText = readFileSync(unit, "utf8");
    assert.match(unitText, /^User=korvel-server$/m);
    const execStart = /^ExecStart=(.*)$/m.exec(unitText)[1].split(" ");
    assert.deepEqual(execStart.slice(-1), ["$KORVEL_SERVER_OPTIONS"]);
    assert.match(readFileSync("/etc/default/korvel-server", "utf8"), /^KORVEL_SERVER_OPTIONS="--host 127\.0\.0\.1 --port 3000"$/m);
    const command = [...execStart.slice(0, -1), "--host", "127.0.0.1", "--port", "0", "--downloads-dir", release];
    // setpriv becomes the server itself, so the SIGTERM below reaches it directly.
    const asUser = ["setpriv", "--reuid", "korvel-server", "--regid", "korvel-server", "--init-groups", "--"];
    if (process.getuid() !== 0) asUser.unshift("sudo", "-n", "--");
    const server = spawn(asUser[0], [...asUser.slice(1), ...command], { stdio: ["ignore", "pipe", "inherit"] });
    const exited = new Promise((resolve) => server.once("exit", resolve));
    let browser = null;
    try {
      const origin = await new Promise((resolve, reject) => {
        let text = "";
        server.stdout.on("data", (chunk) => {
          text += chunk;
          const match = /listening on (http:\/\/\S+)\n/.exec(text);
          if (match) resolve(match[1]);
        });
        server.once("exit", (code) => reject(new Error(`the installed korvel-server exited with ${code}: ${text}`)));
      });
      browser = await launchBrowser();
      const person = await newPerson(browser);
      const link = await createInvite(person.page, origin);
      assert.match(link, new RegExp(`^${origin}/#`));
      await person.page.waitForFunction(() => !document.getElementById("qrCanvas").hidden);

      // The download page lists what the release holds, read through the installed server.
      await person.page.goto(`${origin}/download`);
      await person.page.waitForSelector("#release[data-state='ready']");
      const listed = await person.page.evaluate(() => [...document.querySelectorAll("#packageList .package")]
        .map((item) => [item.dataset.platform, item.querySelector(".package-file").textContent]));
      assert.deepEqual(listed, [[`linux-${MACHINE}`, BUNDLE], [`linux-${MACHINE}-bundle`, BUNDLE], [`linux-${MACHINE}-deb`, DEB]]);
      assert.equal(await person.page.locator(".release-version").innerText(), `Korvel ${VERSION}`);
      const served = await person.page.evaluate(async (file) => {
        const response = await fetch(`/downloads/${file}`);
        return [response.status, response.headers.get("content-type"), (await response.arrayBuffer()).byteLength];
      }, DEB);
      assert.deepEqual(served, [200, "application/vnd.debian.binary-package", manifest.platforms[`linux-${MACHINE}-deb`].size]);
      person.assertClean();
      await person.close();
    } finally {
      await browser?.close();
      server.kill("SIGTERM");
      await exited;
    }

    // korvel-cli runs as installed, its manual page reads without a warning and names what
    // --help names.
    assert.equal(run("/usr/bin/korvel-cli", ["--version"]).trim(), `korvel-cli ${VERSION}`);
    const cut = spawnSync("/usr/bin/korvel-cli", ["join", "http://127.0.0.1/#cut"], { encoding: "utf8" });
    assert.equal(cut.status, 1);
    assert.match(cut.stderr, /This link is incomplete/);
    const manual = spawnSync("man", ["--warnings", "korvel-cli"], { encoding: "utf8", env: { ...process.env, MANWIDTH: "80", MANPAGER: "cat", LC_ALL: "C.UTF-8" } });
    assert.equal(manual.status, 0, manual.stderr);
    assert.equal(manual.stderr, "");
    for (const option of run("/usr/bin/korvel-cli", ["--help"]).match(/^ {2}--[a-z-]+/gm)) {
      assert.ok(manual.stdout.includes(option.trim()), `the manual page names ${option.trim()}`);
    }

    // The system-wide entry makes the program the one for korvel:// links for anyone.
    const home = mkdtempSync(path.join(scratch, "home-"));
    const env = { PATH: process.env.PATH, HOME: home };
    assert.equal(run("xdg-mime", ["query", "default", "x-scheme-handler/korvel"], { env }).trim(), DESKTOP_ID);
  });

  test("the bundle installs for one person, again without change, and keeps only the two latest versions", async () => {
    // A data folder whose name needs the desktop entry's quoting and escapes. (Not a space:
    // xdg-mime's own search splits folder names at spaces; nor %, which GLib reads unescaped.)
    const person = path.join(scratch, "person");
    const data = path.join(person, `data$HOME"x"\`y\`back\\slash`);
    const env = {
      PATH: process.env.PATH,
      HOME: path.join(person, "home"),
      XDG_DATA_HOME: data,
      XDG_CONFIG_HOME: path.join(person, "config"),
      // Nothing system-wide (the .deb of the test before may be installed) may answer for the bundle.
      XDG_DATA_DIRS: path.join(person, "none"),
      XDG_CONFIG_DIRS: path.join(person, "none"),
    };
    mkdirSync(env.HOME, { recursive: true });
    const unpacked = path.join(person, "unpacked");
    mkdirSync(unpacked, { recursive: true });
    run("tar", ["-xzf", path.join(release, BUNDLE), "-C", unpacked]);
    const top = path.join(unpacked, `korvel-${VERSION}`);
    assert.deepEqual(readdirSync(unpacked), [`korvel-${VERSION}`]);
    assert.equal(readFileSync(path.join(top, "VERSION"), "utf8"), `${VERSION}\n`);

    const install = (folder) => run("sh", [path.join(folder, "install")], { env, cwd: person });
    assert.match(install(top), new RegExp(`^Korvel ${VERSION.replaceAll(".", "\\.")} is installed: `));
    const korvel = path.join(data, "korvel");
    const firstTree = tree(data);
    assert.deepEqual(firstTree.filter((entry) => !entry.startsWith(`korvel/versions/${VERSION}/`)), [
      `applications/${DESKTOP_ID}`,
      "applications/mimeinfo.cache",
      ...ICON_SIZES.map((size) => `icons/hicolor/${size}/apps/korvel.png`),
      `korvel/current -> versions/${VERSION}`,
    ].sort());
    assert.deepEqual(tree(path.join(korvel, "versions", VERSION)), tree(top));
    assert.deepEqual(readFileSync(path.join(korvel, "current/bin/korvel")), readFileSync(path.join(top, "bin/korvel")));
    run("desktop-file-validate", [path.join(data, "applications", DESKTOP_ID)]);
    const query = () => run("xdg-mime", ["query", "default", "x-scheme-handler/korvel"], { env }).trim();
    assert.equal(query(), DESKTOP_ID);

    // Again: nothing changes.
    install(top);
    assert.deepEqual(tree(data), firstTree);
    assert.equal(query(), DESKTOP_ID);

    // Two later versions whose program only records how it was started. After both, the first is
    // gone, current names the newest, and the desktop entry starts it with the link it is given,
    // as GLib's own launcher reads the entry.
    const started = path.join(person, "started");
    for (const version of ["9.0.0", "9.1.0-rc.1"]) {
      const folder = path.join(person, `korvel-${version}`);
      cpSync(top, folder, { recursive: true });
      writeFileSync(path.join(folder, "VERSION"), `${version}\n`);
      writeFileSync(path.join(folder, "bin/korvel"),
        `#!/bin/sh\nprintf '%s\\n' "${version}" "$0" "$@" > '${started}'\n`, { mode: 0o755 });
      install(folder);
    }
    assert.deepEqual(readdirSync(path.join(korvel, "versions")).sort(), ["9.0.0", "9.1.0-rc.1"]);
    assert.equal(readlinkSync(path.join(korvel, "current")), "versions/9.1.0-rc.1");
    assert.equal(query(), DESKTOP_ID);
    run("gio", ["launch", path.join(data, "applications", DESKTOP_ID), "korvel://join#abc"], { env });
    // gio starts the program and returns; the program writes its line a moment later.
    for (let waited = 0; !existsSync(started) || !readFileSync(started, "utf8").endsWith("\n"); waited += 50) {
      assert.ok(waited < 10000, "the program was not started");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.deepEqual(readFileSync(started, "utf8").split("\n"),
      ["9.1.0-rc.1", path.join(korvel, "current/bin/korvel"), "korvel://join#abc", ""]);

    // A bundle whose VERSION is not a version changes nothing.
    const before = tree(data);
    const bad = path.join(person, "korvel-bad");
    cpSync(top, bad, { recursive: true });
    writeFileSync(path.join(bad, "VERSION"), "../../escape\n");
    const refused = spawnSync("sh", [path.join(bad, "install")], { env, encoding: "utf8" });
    assert.notEqual(refused.status, 0);
    assert.match(refused.stderr, /VERSION does not hold a version/);
    assert.deepEqual(tree(data), before);
    assert.ok(!existsSync(path.join(person, "escape")));
  });

  test("dpkg-deb shows each package's fields and files, and lintian has nothing to say", async () => {
    const deb = path.join(release, DEB);
    const serverDeb = path.join(release, SERVER_DEB);
    const field = (file, name) => run("dpkg-deb", ["--field", file, name]).trim();
    for (const [file, name] of [[deb, "korvel"], [serverDeb, "korvel-server"]]) {
      assert.equal(field(file, "Package"), name);
      assert.equal(field(file, "Version"), VERSION.replace("-", "~"));
      assert.equal(field(file, "Architecture"), ARCH);
      assert.match(run("dpkg-deb", ["--info", file]), /^ Description: /m);
    }
    const depends = (file) => field(file, "Depends").split(/,\s*/).map((relation) => relation.split(" ")[0]);
    for (const library of ["libwebkit2gtk-4.1-0", "libgtk-3-0", "gstreamer1.0-plugins-bad", "gstreamer1.0-nice", "libqrencode4"]) {
      assert.ok(depends(deb).includes(library), `korvel depends on ${library}: ${depends(deb)}`);
    }
    for (const library of ["libc6", "libssl3", "libhiredis0.14", "adduser"]) {
      assert.ok(depends(serverDeb).includes(library), `korvel-server depends on ${library}: ${depends(serverDeb)}`);
    }

    // "-rwxr-xr-x root/root 123 2025-01-01 00:00 ./usr/bin/korvel" → "-rwxr-xr-x root/root /usr/bin/korvel"
    const contents = (file) => run("dpkg-deb", ["--contents", file]).trim().split("\n")
      .map((line) => line.split(/\s+/)).map((cols) => `${cols[0]} ${cols[1]} ${cols[5].slice(1)}`);
    const korvelFiles = contents(deb);
    for (const entry of [
      "-rwxr-xr-x root/root /usr/bin/korvel",
      "-rwxr-xr-x root/root /usr/bin/korvel-cli",
      "-rw-r--r-- root/root /usr/share/man/man1/korvel-cli.1.gz",
      `-rw-r--r-- root/root /usr/share/applications/${DESKTOP_ID}`,
      "-rw-r--r-- root/root /usr/share/metainfo/korvel.desktop.metainfo.xml",
      "-rw-r--r-- root/root /usr/share/man/man1/korvel.1.gz",
      "-rw-r--r-- root/root /usr/share/doc/korvel/copyright",
      ...ICON_SIZES.map((size) => `-rw-r--r-- root/root /usr/share/icons/hicolor/${size}/apps/korvel.png`),
    ]) assert.ok(korvelFiles.includes(entry), `korvel holds ${entry}`);
    const serverFiles = contents(serverDeb);
    for (const entry of [
      "-rwxr-xr-x root/root /usr/bin/korvel-server",
      "-rw-r--r-- root/root /usr/share/korvel-server/public/index.html",
      "-rw-r--r-- root/root /usr/share/korvel-server/public/download.html",
      "-rw-r--r-- root/root /usr/share/korvel-server/vendor/qrcode.mjs",
      "-rw-r--r-- root/root /lib/systemd/system/korvel-server.service",
      "-rw-r--r-- root/root /etc/default/korvel-server",
      "-rw-r--r-- root/root /usr/share/man/man1/korvel-server.1.gz",
    ]) assert.ok(serverFiles.includes(entry), `korvel-server holds ${entry}`);
    // Every file of public/ is served from the package.
    const site = serverFiles.filter((entry) => entry.startsWith("-") && entry.includes(" /usr/share/korvel-server/public/"))
      .map((entry) => entry.split(" /usr/share/korvel-server/public/")[1]).sort();
    assert.deepEqual(site, tree(path.join(ROOT, "public")));

    // Overrides, each explained where it is made, are the only way a tag may be let through.
    const { status, output } = await lintian;
    assert.equal(status, 0, output);
    assert.deepEqual(output.split("\n").filter((line) => /^[EW]: /.test(line)), []);

    // The desktop entry and the AppStream data by their own validators. The component id is the
    // program's application id, which AppStream would like to be a reverse domain name.
    const unpacked = path.join(scratch, "korvel-deb");
    run("dpkg-deb", ["--extract", deb, unpacked]);
    run("desktop-file-validate", [path.join(unpacked, "usr/share/applications", DESKTOP_ID)]);
    const appstream = spawnSync("appstreamcli", ["validate", "--no-net", "--pedantic",
      path.join(unpacked, "usr/share/metainfo/korvel.desktop.metainfo.xml")], { encoding: "utf8" });
    assert.deepEqual(appstream.stdout.split("\n").filter((line) => /^[EWIP]: /.test(line)),
      ["W: korvel.desktop:3: cid-desktopapp-is-not-rdns korvel.desktop"]);
  });
});
