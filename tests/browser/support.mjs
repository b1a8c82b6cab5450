// Helpers for the browser tests: a real corkboard in a scratch working
// directory, a small image server for posts by URL, and PNG pictures made on
// the spot (no binary files in the repository).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

// ---- PNG pictures ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGB PNG whose pixel at (x, y) is colour(x, y) -> [r, g, b].
export function makePng(width, height, colour) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let at = 0;
  for (let y = 0; y < height; y++) {
    raw[at++] = 0; // filter: none
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colour(x, y);
      raw[at++] = r;
      raw[at++] = g;
      raw[at++] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const mix = (a, b, t) => a.map((v, i) => Math.round(v + (b[i] - v) * t));

// A calm little landscape: a sky gradient, a sun and two rows of hills.
export function landscape({ width = 480, height = 270, sky, sun, hills }) {
  const [skyTop, skyLow] = sky;
  const [far, near] = hills;
  const sunX = width * 0.7;
  const sunY = height * 0.38;
  const sunR = height * 0.12;
  return makePng(width, height, (x, y) => {
    const nearLine = height * (0.78 + 0.06 * Math.sin(x / 37 + 1));
    const farLine = height * (0.62 + 0.08 * Math.sin(x / 61) + 0.03 * Math.sin(x / 17));
    if (y > nearLine) return near;
    if (y > farLine) return far;
    if (Math.hypot(x - sunX, y - sunY) < sunR) return sun;
    return mix(skyTop, skyLow, y / height);
  });
}

// ---- a real board ----

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Starts `binary` in a fresh working directory holding config.toml (a free
// port and a key), a link to the repository's templates and a seed flag.png,
// and resolves once it accepts connections.
export async function startBoard({ binary, templates }) {
  if (!binary || !fs.existsSync(binary)) {
    throw new Error(`corkboard binary not found (CORKBOARD_BINARY=${binary ?? "unset"})`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "corkboard-browser-"));
  const port = await freePort();
  fs.writeFileSync(
    path.join(dir, "config.toml"),
    `[general]\nhttp_port = ${port}\njwt_key = "browser-test-key-${process.pid}"\n`,
  );
  fs.symlinkSync(templates, path.join(dir, "templates"));
  fs.writeFileSync(
    path.join(dir, "flag.png"),
    makePng(96, 64, (x, y) => [[200, 139, 90], [244, 225, 193], [59, 110, 143]][Math.floor((y * 3) / 64)]),
  );

  const child = spawn(binary, [], { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => (log += text));
  let exited = null;
  let stopped = false;
  child.once("exit", (code, signal) => (exited = signal ?? code));

  const board = {
    url: `http://127.0.0.1:${port}`,
    port,
    dir,
    log: () => log,
    stop() {
      if (stopped) return;
      stopped = true;
      if (exited === null) child.kill("SIGKILL");
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  // A run cut short (a time-out, Ctrl-C) still leaves no server or
  // directory behind.
  process.once("exit", () => board.stop());
  for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => process.exit(1));

  const deadline = Date.now() + 20000;
  while (!(await canConnect(port))) {
    if (exited !== null) {
      board.stop();
      throw new Error(`corkboard exited (${exited}) before listening:\n${log}`);
    }
    if (Date.now() > deadline) {
      board.stop();
      throw new Error(`corkboard did not listen on ${port} within 20 s:\n${log}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return board;
}

// A plain HTTP server on loopback that answers every path with `body`, for
// images that the board fetches by URL.
export async function startImageServer(body, contentType = "image/png") {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { "Content-Type": contentType, "Content-Length": body.length });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
