// The emoji picker's categories. Every system in use can draw these; entries that need the
// emoji presentation selector (U+FE0F) carry it, so each draws as an emoji rather than as text.

/**
 * @typedef {{name: string, icon: string, emoji: readonly string[]}} Category
 */

/** @type {readonly Category[]} in the order the picker shows them */
const CATEGORIES = Object.freeze([
  category("Smileys", "😀",
    "😀 😃 😄 😁 😆 😅 😂 🤣 🙂 🙃 😉 😊 😇 🥰 😍 🤩 😘 😋 😛 😜 " +
    "🤪 😝 🤗 🤭 🤫 🤔 🤐 😐 😑 😶 😏 😒 🙄 😬 😌 😔 😪 😴 😷 🤒 " +
    "🤢 🥵 🥶 😵 🤯 🥳 😎 🤓 😕 😟 🙁 😮 😲 😳 🥺 😢 😭 😱 😤 😡 " +
    "🤬 💀"),
  category("People", "👍",
    "👍 👎 👌 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 👋 🤚 ✋ 🖐️ 👏 🙌 🤝 " +
    "🙏 💪 ✍️ 👀 🧠 🫶 🤷 🤦 🙋 🙇 🕺 💃"),
  category("Hearts", "❤️",
    "❤️ 🧡 💛 💚 💙 💜 🖤 🤍 💔 ❣️ 💕 💞 💓 💗 💖 💘 💯 ✨ ⭐ " +
    "🔥 💥 💫 ✅ ❌ ❗ ❓ ⚠️ 🔒 🔑 🛡️"),
  category("Nature", "🐱",
    "🐶 🐱 🐭 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐸 🐵 🐧 🐦 🦉 🐝 🦋 🐢 🐍 🐙 " +
    "🐬 🌸 🌹 🌻 🌲 🍀 🌙 ☀️ 🌈 ❄️"),
  category("Food", "🍕",
    "🍎 🍌 🍉 🍓 🍒 🥑 🌶️ 🍞 🧀 🍔 🍟 🍕 🌮 🍣 🍜 🍩 🍪 🎂 🍫 🍿 " +
    "☕ 🍵 🍺 🍷 🥂"),
  category("Things", "🎉",
    "🎉 🎊 🎁 🎈 🏆 ⚽ 🎮 🎧 🎵 📷 💻 📱 ⌚ 💡 📌 📎 ✏️ 📅 ⏰ 🚀 " +
    "✈️ 🚗 🏠 💰 💎 🧩"),
]);

const PICKER_EMOJI = new Set(CATEGORIES.flatMap((category) => category.emoji));

/**
 * Whether the emoji is one of the picker's (recent emoji read back from storage are kept only
 * then).
 * @param {unknown} emoji
 * @returns {boolean}
 */
function isPickerEmoji(emoji) {
  return typeof emoji === "string" && PICKER_EMOJI.has(emoji);
}

/** The list is written space-separated, as it reads. */
function category(name, icon, list) {
  return Object.freeze({ name, icon, emoji: Object.freeze(list.split(" ")) });
}

export { CATEGORIES, isPickerEmoji };
