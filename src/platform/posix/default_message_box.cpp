// Without a registered handler there is nobody to ask: nothing is replaced without
// consent, and a notice is simply acknowledged.
#include "platform/default_message_box.h"
#include "platform/platform.h"

namespace velk::platform {

int DefaultMessageBox(const char* /*text*/, unsigned style) {
    return style == kStyleOk ? kAnswerOk : kAnswerNo;
}

}  // namespace velk::platform
