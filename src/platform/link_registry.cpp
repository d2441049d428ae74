// The link name and the handles handed out for it. What stands behind an open handle
// is the Link the attached factory made, or, with no factory, the host's own driver.
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/driver_link.h"
#include "platform/host_failure.h"
#include "platform/meter.h"
#include "platform/platform.h"
#include "platform/usb.h"

namespace velk::platform {

namespace {

struct Registry {
    LinkFactory factory;
    std::map<Handle, std::unique_ptr<Link>> links;
    std::set<Handle> driver_handles;
    Handle last_opened = kInvalidHandle;
    // Our handles are odd: the driver's (Windows kernel handles) are multiples of 4,
    // so the two kinds never collide.
    Handle next = 1;
};

Registry& State() {
    static Registry registry;
    return registry;
}

Link* LinkOf(Handle handle) {
    auto& links = State().links;
    const auto it = links.find(handle);
    return it == links.end() ? nullptr : it->second.get();
}

}  // namespace

void AttachLink(LinkFactory factory) {
    State().factory = std::move(factory);
    ResetMeter(true);
    // What was noted of the player attached before is not this one's.
    ClearHostFailure();
    SetAttachedUsbSerial({});
}

bool LinkAttached() {
    return static_cast<bool>(State().factory);
}

bool RewrapLink(Handle handle, const LinkWrapper& wrap) {
    auto& links = State().links;
    const auto it = links.find(handle);
    if (it == links.end() || !wrap) return false;
    std::unique_ptr<Link> wrapped = wrap(std::move(it->second));
    if (!wrapped) {
        links.erase(it);
        return false;
    }
    it->second = std::move(wrapped);
    return true;
}

Handle OpenLink(const char* name) {
    Registry& r = State();
    if (!r.factory) {
        const Handle handle = OpenDriverLink(name);
        if (handle != kInvalidHandle) r.driver_handles.insert(handle);
        return handle;
    }
    std::unique_ptr<Link> link = MeteredLink(r.factory());
    if (!link) return kInvalidHandle;
    const Handle handle = r.next;
    r.next += 2;
    r.links.emplace(handle, std::move(link));
    r.last_opened = handle;
    return handle;
}

bool CloseLink(Handle handle) {
    Registry& r = State();
    if (r.links.erase(handle) > 0) {
        if (r.last_opened == handle)
            r.last_opened = r.links.empty() ? kInvalidHandle : r.links.rbegin()->first;
        return true;
    }
    if (r.driver_handles.erase(handle) > 0) return CloseDriverLink(handle);
    return false;
}

bool BulkWrite(Handle handle, int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) {
    if (Link* link = LinkOf(handle)) return link->BulkWrite(pipe, data, count);
    if (State().driver_handles.count(handle) > 0) {
        const bool ok = DriverBulkWrite(handle, pipe, data, count);
        MeterWrite(pipe, data, count, ok);
        return ok;
    }
    return false;
}

bool BulkRead(Handle handle, int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) {
    if (Link* link = LinkOf(handle)) return link->BulkRead(pipe, buffer, count);
    if (State().driver_handles.count(handle) > 0) {
        const bool ok = DriverBulkRead(handle, pipe, buffer, count);
        MeterRead(pipe, count, ok);
        return ok;
    }
    return false;
}

void Sleep1ms() {
    MeterPause();
    if (Link* link = LinkOf(State().last_opened)) {
        link->Sleep1ms();
        return;
    }
    DriverSleep1ms();
}

}  // namespace velk::platform
