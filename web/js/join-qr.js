// The join link as a QR code on the host page, so that a friend's phone can open it with its
// camera. Encoded by qrcode-generator (npm, MIT, copied into vendor/: the pages have no build
// step and the server serves web/ alone), drawn module by module on a canvas.
import qrcode from './vendor/qrcode.mjs';

const QUIET_MODULES = 4;   // the light margin a QR reader needs around the symbol
const MODULE_PIXELS = 6;   // canvas pixels per module; CSS scales the canvas crisply

// Draws `text` into `canvas` (error correction M, the smallest version that fits). Returns
// the module count, or 0 when the text is too long for any QR code (the canvas is cleared).
export function drawQr(canvas, text) {
  let code;
  try {
    code = qrcode(0, 'M');
    code.addData(text, 'Byte');
    code.make();
  } catch {
    canvas.width = 0;
    canvas.height = 0;
    return 0;
  }
  const modules = code.getModuleCount();
  const size = (modules + 2 * QUIET_MODULES) * MODULE_PIXELS;
  canvas.width = size;
  canvas.height = size;
  const g = canvas.getContext('2d');
  g.fillStyle = '#ffffff';
  g.fillRect(0, 0, size, size);
  g.fillStyle = '#000000';
  for (let row = 0; row < modules; row++) {
    for (let column = 0; column < modules; column++) {
      if (code.isDark(row, column)) {
        g.fillRect((column + QUIET_MODULES) * MODULE_PIXELS, (row + QUIET_MODULES) * MODULE_PIXELS, MODULE_PIXELS, MODULE_PIXELS);
      }
    }
  }
  return modules;
}
