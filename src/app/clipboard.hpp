#pragma once
// Puts text on the desktop's clipboard (the one Ctrl+V pastes).
#include "common/result.hpp"

#include <string>

namespace korvel {

// Fails with "clipboard busy" when the clipboard could not be taken over after ten tries 20 ms apart. The
// text is also marked for clipboard managers as a secret (the hint KDE's and others' histories
// honour), the nearest Linux has to keeping it out of clipboard history.
Result<void> copy_to_clipboard(const std::string& text);

}  // namespace korvel
