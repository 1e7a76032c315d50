// The desktop program's native call media against Firefox ESR (the suite: support/native-call.js).

import { launchFirefox, newFirefoxPerson } from "./support/firefox.js";
import { describeNativeCalls } from "./support/native-call.js";

describeNativeCalls("Firefox ESR", { launch: launchFirefox, newPerson: newFirefoxPerson });
