// The desktop program's native call media against Chromium (the suite: support/native-call.js).

import { launchBrowser, newPerson } from "./support/harness.js";
import { describeNativeCalls } from "./support/native-call.js";

describeNativeCalls("Chromium", { launch: launchBrowser, newPerson });
