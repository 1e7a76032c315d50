// Voice messages: the microphone button starts a recording, the recording bar sends or cancels
// it, and five minutes send it by themselves. The microphone is on only while recording, and a
// recording joins the file queue behind any files, as an audio file that is never redrawn.

import { MAX_RECORDING_MS } from "../config.js";
import { startRecording as startRecordingDefault, voiceMessageName } from "../media.js";

/** How often the elapsed time is shown and checked against the limit. */
const RECORDING_TICK_MS = 250;

/**
 * @param {import("./conversation.js").ConversationContext} context
 * @param {{queueFile: Function}} concerns
 * @param {{startRecording?: typeof startRecordingDefault}} [platform]
 */
function createVoice({ ui, clock, flags, isOpen }, { queueFile }, { startRecording = startRecordingDefault } = {}) {
  /** @type {import("../media.js").RecordingHandle|null} */
  let recording = null;
  let recordingStarting = false;
  let recordingTimer = null;
  let startedAt = 0;

  function tick() {
    recordingTimer = clock.setTimeout(() => {
      const elapsed = clock.now() - startedAt;
      ui.setRecordingTime(elapsed);
      if (elapsed >= MAX_RECORDING_MS) record("send");
      else tick();
    }, RECORDING_TICK_MS);
  }

  function stopTick() {
    clock.clearTimeout(recordingTimer);
    recordingTimer = null;
  }

  async function start() {
    if (recording || recordingStarting || !isOpen()) return;
    recordingStarting = true;
    let handle;
    try {
      handle = await startRecording();
    } catch {
      // The permission wait can outlast the chat; an ended chat takes no more lines.
      if (isOpen()) ui.addSystem(`Couldn\u2019t use your microphone. ${flags.mediaPermissionHint}`);
      return;
    } finally {
      recordingStarting = false;
    }
    if (!isOpen()) {
      handle.cancel();  // the chat ended while the microphone was being asked for
      return;
    }
    recording = handle;
    startedAt = clock.now();
    ui.showRecording(true);
    tick();
  }

  async function finish(action) {
    const handle = recording;
    if (!handle) return;
    // Everything that could stop this recording a second time is cleared before any wait.
    recording = null;
    stopTick();
    ui.showRecording(false);
    if (action === "cancel") {
      await handle.cancel();
      return;
    }
    const blob = await handle.stop();
    if (!blob || blob.size === 0 || !isOpen()) return;
    const file = new File([blob], voiceMessageName(blob.type), { type: blob.type });
    queueFile(file, "", true, "audio");
  }

  /**
   * The microphone button (`start`) and the recording bar's Cancel (`cancel`) and Send (`send`).
   * @param {"start"|"cancel"|"send"} action
   */
  function record(action) {
    if (action === "start") return start();
    if (action === "send" || action === "cancel") return finish(action);
    return Promise.resolve();
  }

  /** The chat is ending: the recording goes without a word and the microphone is let go. */
  function cancelRecording() {
    stopTick();
    const handle = recording;
    recording = null;
    handle?.cancel();
  }

  return { record, stop: cancelRecording };
}

export { createVoice, RECORDING_TICK_MS };
