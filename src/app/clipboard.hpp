#pragma once
// Puts text on the desktop's clipboard (the one Ctrl+V pastes).
#include <optional>
#include <string>

namespace korvel {

// "clipboard busy" when the clipboard could not be taken over after ten tries 20 ms apart. The
// text is also marked for clipboard managers as a secret (the hint KDE's and others' histories
// honour), the nearest Linux has to keeping it out of clipboard history.
std::optional<std::string> copy_to_clipboard(const std::string& text);

}  // namespace korvel
