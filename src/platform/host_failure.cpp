/*
 * Holds one process-wide failure text: empty means nothing noted, and only then is the simulator
 * asked.
 */
#include "platform/host_failure.h"

#include "platform/attach.h"
#include "sim/store.h"

namespace velk::platform {

namespace {

std::string& Noted() {
    static std::string text;
    return text;
}

}  // namespace

void NoteHostFailure(const std::string& what, int code) {
    if (Noted().empty()) Noted() = sim::HostWriteReason(what, code);
}

void ClearHostFailure() {
    Noted().clear();
}

const char* HostFailure() {
    // Points into the shared text, so a later clear invalidates what the caller holds.
    if (!Noted().empty()) return Noted().c_str();
    return SimulatorHostError();
}

}  // namespace velk::platform
