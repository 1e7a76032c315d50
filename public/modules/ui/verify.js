// The verification dialog, where the two people compare their code and confirm it.

import { element } from "./elements.js";
import { raise } from "./handlers.js";
import { closeDialog } from "./layers.js";

/**
 * The code as two groups: "123456" reads "123 456".
 * @param {string} sas
 * @returns {string}
 */
function formatCode(sas) {
  const code = String(sas ?? "");
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}

/**
 * @param {boolean} me whether you confirmed
 * @param {boolean} peer whether they confirmed
 * @returns {string} the dialog's status line
 */
function verificationStatus(me, peer) {
  if (me && peer) return "You both confirmed the codes match. Verified.";
  if (me) return "Waiting for the other person to confirm.";
  if (peer) return "They say the codes match. Check that you see the same code.";
  return "";
}

/**
 * @param {{sas: string, me: boolean, peer: boolean}} state
 */
function setVerification({ sas, me, peer }) {
  element("verifyCode").textContent = formatCode(sas);
  const match = element("matchButton");
  match.disabled = Boolean(me);
  match.textContent = me ? "You confirmed" : "Codes match";
  element("verifyStatus").textContent = verificationStatus(Boolean(me), Boolean(peer));
}

function wireVerification() {
  element("matchButton").addEventListener("click", () => raise("onVerify", true));
  element("mismatchButton").addEventListener("click", () => {
    closeDialog(element("verifyDialog"));
    raise("onVerify", false);
  });
}

export { formatCode, verificationStatus, setVerification, wireVerification };
