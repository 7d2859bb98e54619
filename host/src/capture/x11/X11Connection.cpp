#include "capture/x11/X11Connection.h"

#include <unistd.h>
#include <cstdlib>
#include <mutex>
#include <set>

namespace sk::x11 {
namespace {

// Requests fail on the thread that waits for their reply; each connection is used by one
// thread at a time, so a per-thread count tells a trap which errors are its own.
thread_local uint64_t t_protocolErrors = 0;

int CountProtocolError(Display*, XErrorEvent*) {
    ++t_protocolErrors;
    return 0;
}

// Connections whose server has gone away.
std::set<Display*> g_lostConnections;
// Guards g_lostConnections.
std::mutex g_lostConnectionsMutex;

// Called when the server goes away: returning keeps the process alive; Xlib marks the
// connection broken and later calls on it fail.
void KeepRunningAfterLostServer(Display* display, void*) {
    std::lock_guard<std::mutex> lock(g_lostConnectionsMutex);
    g_lostConnections.insert(display);
}

// Xlib's own handler for a lost server prints and calls exit(); this one lets Xlib go on to the
// per-connection exit handler: ours keeps the process running, the default one still exits.
int ReturnFromLostServer(Display*) {
    return 0;
}

void InstallErrorHandlerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(CountProtocolError);
        XSetIOErrorHandler(ReturnFromLostServer);
    });
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
    if (display == nullptr) {
        return;
    }
    // Xlib cannot be called on a connection whose server has gone (its lock may be stuck):
    // only the socket is closed, the small Display record is given up.
    if (ConnectionLost(display)) {
        close(ConnectionNumber(display));
        return;
    }
    XCloseDisplay(display);
}

void XFreeDeleter::operator()(void* data) const {
    if (data != nullptr) {
        XFree(data);
    }
}

std::string DisplayName() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

DisplayPtr OpenDisplay() {
    InstallErrorHandlerOnce();
    const std::string name = DisplayName();
    if (name.empty()) {
        return nullptr;
    }
    DisplayPtr display(XOpenDisplay(name.c_str()));
    if (display) {
        XSetIOErrorExitHandler(display.get(), KeepRunningAfterLostServer, nullptr);
    }
    return display;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), errorsBefore_(t_protocolErrors) {}

bool ErrorTrap::Failed() {
    XSync(display_, False);
    return t_protocolErrors != errorsBefore_ || ConnectionLost(display_);
}

bool ConnectionLost(Display* display) {
    std::lock_guard<std::mutex> lock(g_lostConnectionsMutex);
    return display == nullptr || g_lostConnections.count(display) > 0;
}

std::optional<Property> ReadProperty(Display* display, Window window, Atom name, Atom type,
                                     long maxItems) {
    Property property;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(display, window, name, 0, maxItems, False, type, &property.type,
                           &property.format, &property.count, &bytesAfter, &data);
    property.data.reset(data);
    if (status != Success || property.type == 0 || property.data == nullptr) {
        return std::nullopt;
    }
    return property;
}

std::vector<unsigned long> ReadLongs(Display* display, Window window, Atom name, Atom type) {
    const auto property = ReadProperty(display, window, name, type);
    if (!property || property->format != 32) {
        return {};
    }
    // Xlib hands format-32 items over as C longs, whatever their size on the wire.
    const auto* items = reinterpret_cast<const unsigned long*>(property->data.get());
    return std::vector<unsigned long>(items, items + property->count);
}

}  // namespace sk::x11
