// The page's entry: hands the real interface, desktop side and theme to the chat controller and
// starts it. Every other module does nothing when imported.

import * as desktop from "./desktop.js";
import { startChat } from "./main.js";
import * as theme from "./theme.js";
import * as ui from "./ui.js";

startChat({ ui, desktop, theme });
