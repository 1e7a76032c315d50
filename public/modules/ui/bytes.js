// Sizes as people read them: whole bytes below a kilobyte, then KB, MB and GB (1024 each), with
// one decimal only while the number is small enough for it to matter.

const UNITS = Object.freeze(["KB", "MB", "GB"]);

/**
 * @param {number} bytes
 * @returns {string} such as "1023 B", "1.5 KB", "100 MB", "2048 GB"
 */
function formatBytes(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${number} ${UNITS[unit]}`;
}

export { formatBytes };
