// The answer a message box gets when the application registered no handler. Each
// host supplies its own (posix/, win32/).
#pragma once

namespace velk::platform {

// text is the box's message, style 308 (Yes/No question) or 0 (notice). Returns
// kAnswerYes, kAnswerNo or kAnswerOk.
int DefaultMessageBox(const char* text, unsigned style);

}  // namespace velk::platform
