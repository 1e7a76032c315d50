import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { displayCaptureAvailable, getCallMedia, getScreenMedia } from "../../public/modules/media.js";

const AUDIO = { echoCancellation: true, noiseSuppression: true };
const CAMERA = { width: { ideal: 1280 }, height: { ideal: 720 }, facingMode: "user" };

/** Media devices that answer as told: each refusal is an error of the platform's kind. */
function devices({ microphone = true, camera = true, picker = true } = {}) {
  const asked = [];
  return {
    asked,
    async getUserMedia(constraints) {
      asked.push(constraints);
      if (!microphone) throw new DOMException("Permission denied", "NotAllowedError");
      if (constraints.video && !camera) throw new DOMException("Requested device not found", "NotFoundError");
      return { kinds: Object.keys(constraints).sort() };
    },
    async getDisplayMedia(constraints) {
      asked.push(constraints);
      if (!picker) throw new DOMException("Permission denied by user", "NotAllowedError");
      return { kinds: ["video"] };
    },
  };
}

describe("call media", () => {
  const CASES = [
    // [name, video, devices, what is asked for in turn, result kinds or the error's name]
    ["voice call", false, {}, [{ audio: AUDIO }], ["audio"]],
    ["video call", true, {}, [{ audio: AUDIO, video: CAMERA }], ["audio", "video"]],
    ["video call without a camera falls back to the microphone", true, { camera: false },
      [{ audio: AUDIO, video: CAMERA }, { audio: AUDIO }], ["audio"]],
    ["voice call without a microphone fails", false, { microphone: false }, [{ audio: AUDIO }], "NotAllowedError"],
    ["video call fails only once the microphone alone fails", true, { microphone: false },
      [{ audio: AUDIO, video: CAMERA }, { audio: AUDIO }], "NotAllowedError"],
  ];
  for (const [name, video, answers, asked, result] of CASES) {
    test(name, async () => {
      const mediaDevices = devices(answers);
      const outcome = getCallMedia(video, { mediaDevices });
      if (typeof result === "string") await assert.rejects(outcome, { name: result });
      else assert.deepEqual((await outcome).kinds, result);
      assert.deepEqual(mediaDevices.asked, asked);
    });
  }

  test("without media devices (an insecure page) a call gets nothing", async () => {
    await assert.rejects(getCallMedia(false, { mediaDevices: undefined }));
    await assert.rejects(getScreenMedia({ mediaDevices: {} }));
  });

  test("the screen: video only, 15 frames a second at best and 30 at most; a closed picker fails", async () => {
    const open = devices();
    assert.deepEqual((await getScreenMedia({ mediaDevices: open })).kinds, ["video"]);
    assert.deepEqual(open.asked, [{ video: { frameRate: { ideal: 15, max: 30 } }, audio: false }]);
    await assert.rejects(getScreenMedia({ mediaDevices: devices({ picker: false }) }), { name: "NotAllowedError" });
  });

  test("display capture is available only where the platform offers the picker", () => {
    assert.equal(displayCaptureAvailable({ navigator: { mediaDevices: devices() } }), true);
    assert.equal(displayCaptureAvailable({ navigator: { mediaDevices: { getUserMedia() {} } } }), false);
    assert.equal(displayCaptureAvailable({}), false);
  });
});
