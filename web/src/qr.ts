// QR codes for short texts a phone should read off the screen (the join
// code on the pairing page): byte mode, error correction level M (a symbol
// still reads with about 15% of it smudged or glared), versions 1 to 10,
// drawn as one SVG path.
//
//   const code = encodeQr("vnj_…");   // throws QrTooLong past 213 bytes
//   <svg viewBox={`0 0 ${code.size + 8} ${code.size + 8}`}><path d={qrPath(code)} /></svg>
//
// Pure functions; nothing here touches the DOM.

// The most UTF-8 bytes a version 10-M symbol holds in byte mode.
export const QR_MAX_BYTES = 213;

// The modules of light border every reader needs around the symbol.
export const QR_QUIET_ZONE = 4;

export class QrTooLong extends Error {
  constructor(public readonly bytes: number) {
    super(`${bytes} bytes is too long for a QR code here (at most ${QR_MAX_BYTES})`);
    this.name = "QrTooLong";
  }
}

export interface QrCode {
  version: number; // 1 to 10
  size: number; // modules on a side: 17 + 4 × version
  mask: number; // 0 to 7
  // Row-major, size × size: 1 is a dark module.
  modules: Uint8Array;
}

// Level M's blocks per version (index 1 to 10): error correction codewords
// per block, then the data codewords of each block, short blocks first.
export const QR_BLOCKS_M: ReadonlyArray<{ ec: number; data: readonly number[] }> = [
  { ec: 0, data: [] },
  { ec: 10, data: [16] },
  { ec: 16, data: [28] },
  { ec: 26, data: [44] },
  { ec: 18, data: [32, 32] },
  { ec: 24, data: [43, 43] },
  { ec: 16, data: [27, 27, 27, 27] },
  { ec: 18, data: [31, 31, 31, 31] },
  { ec: 22, data: [38, 38, 39, 39] },
  { ec: 22, data: [36, 36, 36, 37, 37] },
  { ec: 26, data: [43, 43, 43, 43, 44] },
];

// Centres of the alignment patterns along each axis, per version.
export const QR_ALIGNMENT: ReadonlyArray<readonly number[]> = [
  [],
  [],
  [6, 18],
  [6, 22],
  [6, 26],
  [6, 30],
  [6, 34],
  [6, 22, 38],
  [6, 24, 42],
  [6, 26, 46],
  [6, 28, 50],
];

// ---- GF(256) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D)

const EXP = new Uint8Array(512);
const LOG = new Uint8Array(256);
{
  let x = 1;
  for (let i = 0; i < 255; i++) {
    EXP[i] = x;
    LOG[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  // Doubled so a product's log sum needs no reduction modulo 255.
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
}

export function gfMul(a: number, b: number): number {
  return a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]];
}

// α^i, the field's generator raised to i (0 ≤ i < 255).
export function gfPow2(i: number): number {
  return EXP[i % 255];
}

// The generator polynomial (x − α^0)(x − α^1)…(x − α^(n−1)), highest
// coefficient first and that leading 1 left out.
function generator(n: number): Uint8Array {
  let g = new Uint8Array([1]);
  for (let i = 0; i < n; i++) {
    const next = new Uint8Array(g.length + 1);
    for (let j = 0; j < g.length; j++) {
      next[j] ^= g[j];
      next[j + 1] ^= gfMul(g[j], EXP[i]);
    }
    g = next;
  }
  return g.subarray(1);
}

// The n error correction codewords of a block: the remainder of
// data(x) · x^n divided by the generator polynomial.
export function reedSolomon(data: ArrayLike<number>, n: number): Uint8Array {
  const g = generator(n);
  const rem = new Uint8Array(n);
  for (let i = 0; i < data.length; i++) {
    const factor = data[i] ^ rem[0];
    rem.copyWithin(0, 1);
    rem[n - 1] = 0;
    for (let j = 0; j < n; j++) rem[j] ^= gfMul(g[j], factor);
  }
  return rem;
}

// ---- BCH codes of the format and version information

function bchRemainder(value: number, poly: number, polyDegree: number, dataBits: number): number {
  let rem = value << polyDegree;
  for (let bit = dataBits + polyDegree - 1; bit >= polyDegree; bit--) {
    if ((rem >> bit) & 1) rem ^= poly << (bit - polyDegree);
  }
  return rem;
}

// The 15 format bits of level M with `mask`, after the fixed XOR pattern
// that keeps them from ever being all light.
export function formatBits(mask: number): number {
  const data = (0b00 << 3) | mask; // level M is 00
  return ((data << 10) | bchRemainder(data, 0x537, 10, 5)) ^ 0x5412;
}

// The 18 version bits of versions 7 and up.
export function versionBits(version: number): number {
  return (version << 12) | bchRemainder(version, 0x1f25, 12, 6);
}

// ---- the symbol

class Grid {
  readonly modules: Uint8Array;
  // 1 where a finder, timing, alignment, format or version module sits.
  readonly reserved: Uint8Array;
  constructor(readonly size: number) {
    this.modules = new Uint8Array(size * size);
    this.reserved = new Uint8Array(size * size);
  }
  fix(row: number, col: number, dark: boolean): void {
    this.modules[row * this.size + col] = dark ? 1 : 0;
    this.reserved[row * this.size + col] = 1;
  }
}

function drawFinder(g: Grid, top: number, left: number): void {
  // The 7×7 pattern plus its one-module light separator, clipped at the edge.
  for (let dr = -1; dr <= 7; dr++) {
    for (let dc = -1; dc <= 7; dc++) {
      const r = top + dr;
      const c = left + dc;
      if (r < 0 || c < 0 || r >= g.size || c >= g.size) continue;
      const ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3));
      g.fix(r, c, ring !== 2 && ring !== 4);
    }
  }
}

// The modules every symbol of `version` reserves, with the format and
// version areas still light (they are written once the mask is chosen).
function functionPatterns(version: number): Grid {
  const size = 17 + 4 * version;
  const g = new Grid(size);
  drawFinder(g, 0, 0);
  drawFinder(g, 0, size - 7);
  drawFinder(g, size - 7, 0);
  for (let i = 8; i < size - 8; i++) {
    g.fix(6, i, i % 2 === 0);
    g.fix(i, 6, i % 2 === 0);
  }
  const centres = QR_ALIGNMENT[version];
  for (const r of centres) {
    for (const c of centres) {
      // Where a finder already sits, no alignment pattern goes.
      if ((r === 6 && c === 6) || (r === 6 && c === size - 7) || (r === size - 7 && c === 6)) continue;
      for (let dr = -2; dr <= 2; dr++) {
        for (let dc = -2; dc <= 2; dc++) g.fix(r + dr, c + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1);
      }
    }
  }
  drawFormat(g, 0);
  if (version >= 7) drawVersion(g, version);
  return g;
}

// Two copies of the format bits, most significant first: along row 8 and
// up column 8 beside the top-left finder, and split between the other two
// finders; plus the one module that is always dark.
function drawFormat(g: Grid, bits: number): void {
  const size = g.size;
  const bit = (i: number) => ((bits >> i) & 1) === 1;
  for (let i = 0; i <= 5; i++) g.fix(i, 8, bit(i));
  g.fix(7, 8, bit(6));
  g.fix(8, 8, bit(7));
  g.fix(8, 7, bit(8));
  for (let i = 9; i < 15; i++) g.fix(8, 14 - i, bit(i));
  for (let i = 0; i < 8; i++) g.fix(8, size - 1 - i, bit(i));
  for (let i = 8; i < 15; i++) g.fix(size - 15 + i, 8, bit(i));
  g.fix(size - 8, 8, true);
}

function drawVersion(g: Grid, version: number): void {
  const bits = versionBits(version);
  for (let i = 0; i < 18; i++) {
    const dark = ((bits >> i) & 1) === 1;
    const a = g.size - 11 + (i % 3);
    const b = Math.floor(i / 3);
    g.fix(b, a, dark);
    g.fix(a, b, dark);
  }
}

// The order data bits fill the symbol: two columns at a time from the
// right edge, up then down in turn, right module before left, stepping over
// the vertical timing column and every reserved module.
export function placementOrder(size: number, reserved: Uint8Array): number[] {
  const order: number[] = [];
  let upward = true;
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    for (let k = 0; k < size; k++) {
      const row = upward ? size - 1 - k : k;
      for (const col of [right, right - 1]) {
        const at = row * size + col;
        if (reserved[at] === 0) order.push(at);
      }
    }
    upward = !upward;
  }
  return order;
}

export function maskApplies(mask: number, row: number, col: number): boolean {
  switch (mask) {
    case 0:
      return (row + col) % 2 === 0;
    case 1:
      return row % 2 === 0;
    case 2:
      return col % 3 === 0;
    case 3:
      return (row + col) % 3 === 0;
    case 4:
      return (Math.floor(row / 2) + Math.floor(col / 3)) % 2 === 0;
    case 5:
      return ((row * col) % 2) + ((row * col) % 3) === 0;
    case 6:
      return (((row * col) % 2) + ((row * col) % 3)) % 2 === 0;
    default:
      return (((row + col) % 2) + ((row * col) % 3)) % 2 === 0;
  }
}

// ---- penalty of a masked symbol (lower reads better)

function penalty(modules: Uint8Array, size: number): number {
  let score = 0;
  const at = (r: number, c: number) => modules[r * size + c];
  // Runs of five or more alike, and the finder-like 1:1:3:1:1 pattern with
  // four light modules on one side, along every row and column.
  const finderLike = [1, 0, 1, 1, 1, 0, 1];
  for (let pass = 0; pass < 2; pass++) {
    const get = pass === 0 ? at : (r: number, c: number) => at(c, r);
    for (let r = 0; r < size; r++) {
      let run = 1;
      for (let c = 1; c <= size; c++) {
        if (c < size && get(r, c) === get(r, c - 1)) {
          run++;
          continue;
        }
        if (run >= 5) score += 3 + (run - 5);
        run = 1;
      }
      for (let c = 0; c + 7 <= size; c++) {
        let match = true;
        for (let k = 0; k < 7 && match; k++) match = get(r, c + k) === finderLike[k];
        if (!match) continue;
        const lightRun = (from: number) => {
          for (let k = from; k < from + 4; k++) if (k >= 0 && k < size && get(r, k) !== 0) return false;
          return true;
        };
        if (lightRun(c - 4)) score += 40;
        if (lightRun(c + 7)) score += 40;
      }
    }
  }
  // 2×2 blocks of one colour.
  for (let r = 0; r + 1 < size; r++) {
    for (let c = 0; c + 1 < size; c++) {
      const v = at(r, c);
      if (v === at(r, c + 1) && v === at(r + 1, c) && v === at(r + 1, c + 1)) score += 3;
    }
  }
  // How far the share of dark modules strays from half, in whole 5% steps.
  let dark = 0;
  for (const m of modules) dark += m;
  score += 10 * Math.floor(Math.abs(dark * 100 - 50 * size * size) / (5 * size * size));
  return score;
}

// ---- data codewords

function dataCodewords(bytes: Uint8Array, version: number): Uint8Array {
  const capacity = QR_BLOCKS_M[version].data.reduce((a, b) => a + b, 0);
  const out = new Uint8Array(capacity);
  let bitLen = 0;
  const put = (value: number, bits: number) => {
    for (let i = bits - 1; i >= 0; i--, bitLen++) {
      if ((value >> i) & 1) out[bitLen >> 3] |= 0x80 >> (bitLen & 7);
    }
  };
  put(0b0100, 4); // byte mode
  put(bytes.length, version < 10 ? 8 : 16);
  for (const b of bytes) put(b, 8);
  // Up to four bits of terminator, then whole pad bytes alternating.
  bitLen = Math.min(bitLen + 4, capacity * 8);
  for (let i = (bitLen + 7) >> 3, pad = 0xec; i < capacity; i++, pad ^= 0xec ^ 0x11) out[i] = pad;
  return out;
}

function byteCapacity(version: number): number {
  const bits = QR_BLOCKS_M[version].data.reduce((a, b) => a + b, 0) * 8 - 4 - (version < 10 ? 8 : 16);
  return bits >> 3;
}

// The data and error correction codewords of every block, interleaved in
// the order they are placed: the i-th codeword of each block in turn.
function interleave(data: Uint8Array, version: number): Uint8Array {
  const { ec, data: lengths } = QR_BLOCKS_M[version];
  const blocks: Uint8Array[] = [];
  const checks: Uint8Array[] = [];
  let offset = 0;
  for (const n of lengths) {
    const block = data.subarray(offset, offset + n);
    offset += n;
    blocks.push(block);
    checks.push(reedSolomon(block, ec));
  }
  const out: number[] = [];
  const longest = Math.max(...lengths);
  for (let i = 0; i < longest; i++) for (const b of blocks) if (i < b.length) out.push(b[i]);
  for (let i = 0; i < ec; i++) for (const c of checks) out.push(c[i]);
  return new Uint8Array(out);
}

// The symbol of `text` (as UTF-8) in the smallest version that holds it,
// with the mask of least penalty, or with `forceMask` when one is given
// (tests cover every mask that way). Throws QrTooLong past QR_MAX_BYTES.
export function encodeQr(text: string, forceMask?: number): QrCode {
  const bytes = new TextEncoder().encode(text);
  let version = 1;
  while (version <= 10 && byteCapacity(version) < bytes.length) version++;
  if (version > 10) throw new QrTooLong(bytes.length);
  const base = functionPatterns(version);
  const { size } = base;
  const codewords = interleave(dataCodewords(bytes, version), version);
  const order = placementOrder(size, base.reserved);
  // Bits past the last codeword (remainder bits) stay light.
  for (let i = 0; i < codewords.length * 8 && i < order.length; i++) {
    if ((codewords[i >> 3] >> (7 - (i & 7))) & 1) base.modules[order[i]] = 1;
  }
  let best: QrCode | null = null;
  let bestScore = Infinity;
  for (let mask = 0; mask < 8; mask++) {
    if (forceMask !== undefined && mask !== forceMask) continue;
    const g = new Grid(size);
    g.modules.set(base.modules);
    g.reserved.set(base.reserved);
    for (const at of order) {
      if (maskApplies(mask, Math.floor(at / size), at % size)) g.modules[at] ^= 1;
    }
    drawFormat(g, formatBits(mask));
    const score = forceMask !== undefined ? 0 : penalty(g.modules, size);
    if (score < bestScore) {
      bestScore = score;
      best = { version, size, mask, modules: g.modules };
    }
  }
  return best as QrCode;
}

// An SVG path of the dark modules, one unit per module, offset by the
// quiet zone: each row's runs of dark modules become one rectangle each.
export function qrPath(code: QrCode): string {
  const parts: string[] = [];
  for (let r = 0; r < code.size; r++) {
    let c = 0;
    while (c < code.size) {
      if (code.modules[r * code.size + c] === 0) {
        c++;
        continue;
      }
      const start = c;
      while (c < code.size && code.modules[r * code.size + c] === 1) c++;
      parts.push(`M${start + QR_QUIET_ZONE} ${r + QR_QUIET_ZONE}h${c - start}v1h${start - c}z`);
    }
  }
  return parts.join("");
}
