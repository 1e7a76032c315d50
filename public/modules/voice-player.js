// Voice messages: the time texts every player shows.

/**
 * Minutes and two-digit seconds of a length or position, e.g. 83 s gives "1:23". There is no
 * hour field, so an hour and a bit reads "62:05". Anything that isn't a length — not a number,
 * infinite or negative — reads "0:00" rather than garbage.
 * @param {number} seconds
 * @returns {string}
 */
function formatDuration(seconds) {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}

export { formatDuration };
