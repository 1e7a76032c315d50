// The desktop program's own settings as the page knows them: always the last values the shell
// confirmed, so that the toggles drawn from them show what is really saved.

/**
 * @param {unknown} value
 * @returns {value is Record<string, unknown>}
 */
function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

class AppSettings {
  /** @type {(command: string, args?: object) => Promise<unknown>} */
  #invoke;
  /** @type {Record<string, unknown>} the empty object until the shell has answered */
  #values = {};
  // Saves run one after another. Each sends the whole settings object, so a save sent before the
  // previous one was confirmed would carry the older values and undo that change in the shell.
  #queue = Promise.resolve();

  /** @param {(command: string, args?: object) => Promise<unknown>} invoke the shell's commands */
  constructor(invoke) {
    this.#invoke = invoke;
  }

  /**
   * Reads the settings from the shell.
   * @returns {Promise<void>} fails when the shell fails or answers with anything but an object
   */
  async load() {
    const values = await this.#invoke("get_settings");
    if (!isRecord(values)) throw new TypeError("The settings from the shell are not an object");
    this.#values = { ...values };
  }

  /**
   * @param {string} name
   * @returns {boolean} whether the setting is on in the last confirmed values
   */
  isOn(name) {
    return this.#values[name] === true;
  }

  /**
   * Asks the shell to save the current settings with `changes` applied. What the shell answers
   * becomes the settings; a refusal, or an answer that is not an object, changes nothing.
   * @param {Record<string, boolean>} changes
   * @returns {Promise<void>} completes once this save is settled; never fails
   */
  save(changes) {
    const step = this.#queue.then(() => this.#send(changes));
    this.#queue = step;
    return step;
  }

  async #send(changes) {
    try {
      const saved = await this.#invoke("set_settings", { settings: { ...this.#values, ...changes } });
      if (isRecord(saved)) this.#values = { ...saved };
    } catch {
      // Refused: the previous values stay, and the next render shows them again.
    }
  }
}

export { AppSettings, isRecord };
