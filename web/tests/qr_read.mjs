// A small QR reader for the unit tests: it reads a symbol's modules back to
// the bytes they hold the way a scanner does once it has the grid, written
// apart from the encoder (its own tables, its own idea of which modules are
// reserved), so that a mistake in either shows as a failed read.
//
//   const { text, version, mask } = readQr(size, modules); // throws on any fault
//   const { text } = readQrSvg(viewBox, d); // the drawn symbol, quiet zone and all

// Level M: error correction codewords per block, data codewords per block.
const BLOCKS = {
  1: [10, [16]],
  2: [16, [28]],
  3: [26, [44]],
  4: [18, [32, 32]],
  5: [24, [43, 43]],
  6: [16, [27, 27, 27, 27]],
  7: [18, [31, 31, 31, 31]],
  8: [22, [38, 38, 39, 39]],
  9: [22, [36, 36, 36, 37, 37]],
  10: [26, [43, 43, 43, 43, 44]],
};
// Codewords in all, from the standard's table of symbol capacities.
const TOTAL = { 1: 26, 2: 44, 3: 70, 4: 100, 5: 134, 6: 172, 7: 196, 8: 242, 9: 292, 10: 346 };
const ALIGN = { 2: 18, 3: 22, 4: 26, 5: 30, 6: 34, 7: [22, 38], 8: [24, 42], 9: [26, 46], 10: [28, 50] };

const MASKS = [
  (i, j) => (i + j) % 2 === 0,
  (i) => i % 2 === 0,
  (_, j) => j % 3 === 0,
  (i, j) => (i + j) % 3 === 0,
  (i, j) => (Math.floor(i / 2) + Math.floor(j / 3)) % 2 === 0,
  (i, j) => ((i * j) % 2) + ((i * j) % 3) === 0,
  (i, j) => (((i * j) % 2) + ((i * j) % 3)) % 2 === 0,
  (i, j) => (((i + j) % 2) + ((i * j) % 3)) % 2 === 0,
];

function polyMod(value, poly) {
  const deg = Math.floor(Math.log2(poly));
  for (let bit = 31 - Math.clz32(value); bit >= deg; bit--) if ((value >> bit) & 1) value ^= poly << (bit - deg);
  return value;
}

// GF(256) by shift and add, without tables.
function mul(a, b) {
  let r = 0;
  while (b > 0) {
    if (b & 1) r ^= a;
    a <<= 1;
    if (a & 0x100) a ^= 0x11d;
    b >>= 1;
  }
  return r;
}

function reserved(size, version) {
  const isAlign = (r, c) => {
    if (version < 2) return false;
    const centres = [6, ...[ALIGN[version]].flat()];
    for (const ar of centres) {
      for (const ac of centres) {
        const nearFinder = (ar < 9 && ac < 9) || (ar < 9 && ac > size - 10) || (ar > size - 10 && ac < 9);
        if (!nearFinder && Math.abs(r - ar) <= 2 && Math.abs(c - ac) <= 2) return true;
      }
    }
    return false;
  };
  return (r, c) =>
    (r < 9 && c < 9) || // top-left finder, separator, format bits
    (r < 9 && c >= size - 8) ||
    (r >= size - 8 && c < 9) || // includes the dark module
    r === 6 ||
    c === 6 ||
    (version >= 7 && ((r < 6 && c >= size - 11 && c < size - 8) || (c < 6 && r >= size - 11 && r < size - 8))) ||
    isAlign(r, c);
}

export function readQr(size, modules) {
  const at = (r, c) => modules[r * size + c] === 1;
  const version = (size - 17) / 4;
  if (!Number.isInteger(version) || !(version in BLOCKS)) throw new Error(`size ${size} is no version 1 to 10`);

  // Format: both copies, most significant bit first, each a BCH codeword
  // once the fixed pattern is taken off.
  const first = [[8, 0], [8, 1], [8, 2], [8, 3], [8, 4], [8, 5], [8, 7], [8, 8], [7, 8], [5, 8], [4, 8], [3, 8], [2, 8], [1, 8], [0, 8]];
  const second = [];
  for (let k = 0; k < 7; k++) second.push([size - 1 - k, 8]);
  for (let k = 0; k < 8; k++) second.push([8, size - 8 + k]);
  const word = (cells) => cells.reduce((v, [r, c]) => (v << 1) | (at(r, c) ? 1 : 0), 0);
  const format = word(first);
  if (word(second) !== format) throw new Error("the two format copies differ");
  if (!at(size - 8, 8)) throw new Error("the dark module is light");
  const plain = format ^ 0x5412;
  if (polyMod(plain, 0x537) !== 0) throw new Error(`format bits ${format.toString(2)} fail their check`);
  if (plain >> 13 !== 0) throw new Error(`error correction level bits ${plain >> 13} are not M`);
  const mask = (plain >> 10) & 7;

  if (version >= 7) {
    let tr = 0;
    let bl = 0;
    for (let i = 17; i >= 0; i--) {
      const a = size - 11 + (i % 3);
      const b = Math.floor(i / 3);
      tr = (tr << 1) | (at(b, a) ? 1 : 0);
      bl = (bl << 1) | (at(a, b) ? 1 : 0);
    }
    if (tr !== bl) throw new Error("the two version blocks differ");
    if (polyMod(tr, 0x1f25) !== 0 || tr >> 12 !== version) throw new Error(`version bits ${tr.toString(2)} are not version ${version}`);
  }

  // The data modules in placement order, unmasked.
  const isReserved = reserved(size, version);
  const bits = [];
  let upward = true;
  for (let right = size - 1; right > 0; right -= 2) {
    if (right === 6) right--;
    for (let k = 0; k < size; k++) {
      const r = upward ? size - 1 - k : k;
      for (const c of [right, right - 1]) if (!isReserved(r, c)) bits.push(at(r, c) !== MASKS[mask](r, c) ? 1 : 0);
    }
    upward = !upward;
  }
  const total = TOTAL[version];
  const spare = bits.length - total * 8;
  if (spare !== 0 && spare !== 7) throw new Error(`${bits.length} data modules for ${total} codewords`);
  const codewords = [];
  for (let i = 0; i < total; i++) codewords.push(bits.slice(i * 8, i * 8 + 8).reduce((v, b) => (v << 1) | b, 0));

  // Undo the interleaving; each block with its check codewords must have
  // zero syndromes: it is a multiple of the generator polynomial.
  const [ec, lengths] = BLOCKS[version];
  const blocks = lengths.map(() => []);
  let next = 0;
  for (let i = 0; i < Math.max(...lengths); i++) lengths.forEach((n, b) => i < n && blocks[b].push(codewords[next++]));
  for (let i = 0; i < ec; i++) blocks.forEach((blk) => blk.push(codewords[next++]));
  if (next !== total) throw new Error(`${next} codewords read of ${total}`);
  blocks.forEach((blk, b) => {
    let alpha = 1;
    for (let j = 0; j < ec; j++) {
      let s = 0;
      for (const cw of blk) s = mul(s, alpha) ^ cw;
      if (s !== 0) throw new Error(`block ${b}: syndrome ${j} is ${s}`);
      alpha = mul(alpha, 2);
    }
  });

  // The data: byte mode, its count, the bytes.
  const data = blocks.flatMap((blk, b) => blk.slice(0, lengths[b]));
  const stream = data.flatMap((byte) => [7, 6, 5, 4, 3, 2, 1, 0].map((k) => (byte >> k) & 1));
  let pos = 0;
  const take = (n) => {
    let v = 0;
    for (let k = 0; k < n; k++) v = (v << 1) | stream[pos++];
    return v;
  };
  const mode = take(4);
  if (mode !== 0b0100) throw new Error(`mode ${mode.toString(2)} is not byte mode`);
  const count = take(version < 10 ? 8 : 16);
  if (pos + count * 8 > stream.length) throw new Error(`count ${count} runs past the data`);
  const bytes = Uint8Array.from({ length: count }, () => take(8));
  // Then a terminator of up to four zero bits, zeros to a byte boundary,
  // and pad bytes 0xEC and 0x11 in turn.
  for (let k = 0; pos < stream.length && (k < 4 || pos % 8 !== 0); k++) if (take(1) !== 0) throw new Error(`a one bit at ${pos - 1} after the data`);
  for (let pad = 0xec; pos < stream.length; pad ^= 0xec ^ 0x11) {
    const got = take(8);
    if (got !== pad) throw new Error(`pad byte ${got.toString(16)} where ${pad.toString(16)} goes`);
  }
  return { text: new TextDecoder("utf-8", { fatal: true }).decode(bytes), version, mask, data };
}

// Reads a symbol drawn as an SVG viewBox "0 0 side side" and one path of
// unit-high rectangles, "M<x> <y>h<w>v1h-<w>z" per run of dark modules, with
// the 4-module quiet zone every reader needs around it. Anything else in the
// path, or a dark module in the quiet zone, throws.
export function readQrSvg(viewBox, d) {
  const box = /^0 0 (\d+) (\d+)$/.exec(viewBox ?? "");
  if (box === null || box[1] !== box[2]) throw new Error(`viewBox "${viewBox}" is no square from the origin`);
  const quiet = 4;
  const side = Number(box[1]);
  const size = side - 2 * quiet;
  const modules = new Uint8Array(size * size);
  let end = 0;
  for (const m of (d ?? "").matchAll(/M(\d+) (\d+)h(\d+)v1h-(\d+)z/g)) {
    if (m.index !== end) throw new Error(`path text "${d.slice(end, m.index)}" at ${end} is no run`);
    end = m.index + m[0].length;
    const [x, y, w, back] = m.slice(1).map(Number);
    if (w === 0 || back !== w) throw new Error(`run "${m[0]}" is no closed rectangle`);
    if (x < quiet || y < quiet || x + w > side - quiet || y >= side - quiet) throw new Error(`run "${m[0]}" is in the quiet zone`);
    for (let k = 0; k < w; k++) modules[(y - quiet) * size + x - quiet + k] = 1;
  }
  if (end !== (d ?? "").length) throw new Error(`path text "${d.slice(end)}" at ${end} is no run`);
  return readQr(size, modules);
}
