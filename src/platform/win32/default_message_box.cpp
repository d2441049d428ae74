// Without a registered handler the user is asked with the system's message box, owned
// by the calling thread's active window so that the application waits for the answer.
#include <windows.h>

#include "platform/default_message_box.h"
#include "platform/platform.h"

namespace velk::platform {

int DefaultMessageBox(const char* text, unsigned style) {
    const int answer = MessageBoxA(GetActiveWindow(), text, "velk", style);
    if (style == kStyleOk) return kAnswerOk;
    // Only an explicit Yes replaces anything; a box that could not be shown is a No.
    return answer == IDYES ? kAnswerYes : kAnswerNo;
}

}  // namespace velk::platform
