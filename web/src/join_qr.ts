// The join code's QR code as SVG drawing data, from qrcode-generator's
// module matrix: byte mode over the text's UTF-8 bytes, error correction
// level M (a symbol still reads with about 15% of it smudged or glared), the
// smallest version that holds the text, and a 4-module quiet zone.
//
//   const qr = drawJoinQr("vnj_…");  // null when no QR code holds the text
//   <svg viewBox={`0 0 ${qr.side} ${qr.side}`}><path d={qr.path} /></svg>
//
// Pure functions; nothing here touches the DOM.
import qrcode from "qrcode-generator";

// The modules of light border every reader needs around the symbol.
export const QR_QUIET_ZONE = 4;

export interface QrDrawing {
  // Modules on a side, the quiet zone included: the SVG's viewBox.
  side: number;
  // The dark modules as one path, a unit-high rectangle per run in a row,
  // in viewBox units (one module each).
  path: string;
}

// The drawing of `text`'s QR code, or null when the text is past what the
// largest symbol holds (2331 UTF-8 bytes at level M).
export function drawJoinQr(text: string): QrDrawing | null {
  const qr = qrcode(0, "M");
  // The package's byte mode takes each character's low byte, which would
  // garble anything past Latin-1: hand it the UTF-8 bytes one per character.
  let bytes = "";
  for (const b of new TextEncoder().encode(text)) bytes += String.fromCharCode(b);
  qr.addData(bytes, "Byte");
  try {
    qr.make();
  } catch (e) {
    // Overflow is reported only as a thrown bare string; anything else is a
    // fault and goes on up.
    if (typeof e === "string" && e.startsWith("code length overflow")) return null;
    throw e;
  }
  const size = qr.getModuleCount();
  const parts: string[] = [];
  for (let r = 0; r < size; r++) {
    let c = 0;
    while (c < size) {
      if (!qr.isDark(r, c)) {
        c++;
        continue;
      }
      const start = c;
      while (c < size && qr.isDark(r, c)) c++;
      parts.push(`M${start + QR_QUIET_ZONE} ${r + QR_QUIET_ZONE}h${c - start}v1h${start - c}z`);
    }
  }
  return { side: size + 2 * QR_QUIET_ZONE, path: parts.join("") };
}
