// The capture service on X11: pictures are copied out of the server through MIT-SHM (plain
// GetImage where shared memory is unavailable), a captured window is redirected with Composite
// so that windows in front of it do not hide its content, and Damage says when the picture
// changed.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/CapturePlatform.h"
#include "capture/x11/X11Connection.h"

namespace sk {
namespace {

using x11::DisplayPtr;

constexpr uint32_t kOpaqueAlpha = 0xFF000000u;  // alpha byte of a B8G8R8A8 pixel as uint32

// An RAII file descriptor.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The image the server copies a picture into: a shared-memory XImage, or (where the server
// cannot reach our memory) an image fetched per grab. Sized to the content.
class ServerImage {
  public:
    ServerImage() = default;
    ~ServerImage() { Release(); }
    ServerImage(const ServerImage&) = delete;
    ServerImage& operator=(const ServerImage&) = delete;

    bool Matches(uint32_t width, uint32_t height, int depth) const {
        return width == width_ && height == height_ && depth == depth_;
    }

    void Reset(Display* display, Visual* visual, int depth, uint32_t width, uint32_t height,
               bool useShm) {
        Release();
        display_ = display;
        visual_ = visual;
        depth_ = depth;
        width_ = width;
        height_ = height;
        if (useShm) {
            CreateShared();
        }
    }

    // Copies the drawable's area at (x, y) into the image; null on failure.
    const XImage* Fetch(Drawable drawable, int x, int y) {
        if (shared_ != nullptr) {
            x11::ErrorTrap trap(display_);
            const bool ok = XShmGetImage(display_, drawable, shared_, x, y, AllPlanes) != 0;
            return ok && !trap.Failed() ? shared_ : nullptr;
        }
        fetched_.reset();
        x11::ErrorTrap trap(display_);
        XImage* image = XGetImage(display_, drawable, x, y, width_, height_, AllPlanes, ZPixmap);
        fetched_.reset(image);
        return image != nullptr && !trap.Failed() ? image : nullptr;
    }

  private:
    struct ImageDestroyer {
        void operator()(XImage* image) const { XDestroyImage(image); }
    };

    void CreateShared() {
        shared_ = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap,
                                  nullptr, &segment_, width_, height_);
        if (shared_ == nullptr) {
            return;
        }
        const size_t bytes = static_cast<size_t>(shared_->bytes_per_line) * height_;
        segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (segment_.shmid < 0) {
            DropShared();
            return;
        }
        segment_.shmaddr = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
        shared_->data = segment_.shmaddr;
        segment_.readOnly = False;
        x11::ErrorTrap trap(display_);
        const bool attached = segment_.shmaddr != reinterpret_cast<char*>(-1) &&
                              XShmAttach(display_, &segment_) != 0 && !trap.Failed();
        // Marked for removal now: the kernel frees it once both sides have detached, even if
        // this process dies.
        shmctl(segment_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            if (segment_.shmaddr != reinterpret_cast<char*>(-1)) {
                shmdt(segment_.shmaddr);
            }
            segment_.shmaddr = nullptr;
            DropShared();
            return;
        }
        attached_ = true;
    }

    void DropShared() {
        if (shared_ != nullptr) {
            shared_->data = nullptr;
            XDestroyImage(shared_);
            shared_ = nullptr;
        }
    }

    void Release() {
        if (attached_) {
            if (!x11::ConnectionLost(display_)) {
                XShmDetach(display_, &segment_);
                XSync(display_, False);
            }
            shmdt(segment_.shmaddr);
            attached_ = false;
        }
        DropShared();
        fetched_.reset();
    }

    Display* display_ = nullptr;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    XImage* shared_ = nullptr;
    XShmSegmentInfo segment_{};
    bool attached_ = false;
    std::unique_ptr<XImage, ImageDestroyer> fetched_;
};

// 32-bit little-endian pixels with red in the third byte: B8G8R8A8 in memory.
bool IsBgraLayout(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == 0xFF0000 && image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
}

// A shared-memory segment the server writes whole pictures into, seen by the rest of the
// host as a texture (no copy between the grab and the scaler or encoder). The mapping here
// lives as long as the last texture over it, on whichever thread drops it; the server's own
// attachment is undone by the item on its connection (SharedTargets) or when that connection
// closes. Everything here is local: no request goes to the server.
class SharedSegment {
  public:
    // Null when the segment cannot be made; `info.shmseg` is set by the attach that follows.
    static std::shared_ptr<SharedSegment> Create(Display* display, Visual* visual, int depth,
                                                 uint32_t width, uint32_t height) {
        auto segment = std::shared_ptr<SharedSegment>(new SharedSegment());
        segment->image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap,
                                          nullptr, &segment->info, width, height);
        if (segment->image_ == nullptr || !IsBgraLayout(*segment->image_)) {
            return nullptr;
        }
        const size_t bytes = static_cast<size_t>(segment->image_->bytes_per_line) * height;
        segment->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (segment->info.shmid < 0) {
            return nullptr;
        }
        void* address = shmat(segment->info.shmid, nullptr, 0);
        // Marked for removal at once: the kernel frees it once both sides have detached, even
        // if this process dies.
        shmctl(segment->info.shmid, IPC_RMID, nullptr);
        if (address == reinterpret_cast<void*>(-1)) {
            return nullptr;
        }
        segment->info.shmaddr = static_cast<char*>(address);
        segment->info.readOnly = False;
        segment->image_->data = segment->info.shmaddr;
        return segment;
    }

    ~SharedSegment() {
        if (image_ != nullptr) {
            image_->data = nullptr;
            XDestroyImage(image_);  // a shared-memory image frees only its own record
        }
        if (info.shmaddr != nullptr) {
            shmdt(info.shmaddr);
        }
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    XImage* image() const { return image_; }
    uint8_t* pixels() const { return reinterpret_cast<uint8_t*>(info.shmaddr); }

    XShmSegmentInfo info{};

  private:
    SharedSegment() = default;
    XImage* image_ = nullptr;
};

// The segments an item has attached on its connection. A segment whose last texture is gone
// is detached at the next Add or at the end; all of them are detached when the item ends.
// Used on the item's thread only.
class SharedTargets {
  public:
    ~SharedTargets() = default;

    // A texture over a new segment of this size, attached to the server; null on failure.
    TexturePtr Add(Display* display, Visual* visual, int depth, uint32_t width, uint32_t height) {
        DetachUnused(display);
        auto segment = SharedSegment::Create(display, visual, depth, width, height);
        if (!segment) {
            return nullptr;
        }
        x11::ErrorTrap trap(display);
        if (XShmAttach(display, &segment->info) == 0 || trap.Failed()) {
            return nullptr;
        }
        targets_.push_back(Target{segment, segment->info, segment->pixels(), depth});
        // A 24-bit picture's fourth byte is whatever the server leaves there: left alone here,
        // since the encoder never reads it, and marked so that a reader who shows alpha
        // does not take it for transparency.
        const TextureFormat format =
            depth == 32 ? TextureFormat::B8G8R8A8 : TextureFormat::B8G8R8X8;
        return std::make_shared<Texture>(width, height,
                                         static_cast<size_t>(segment->image()->bytes_per_line),
                                         segment->pixels(), segment, format);
    }

    // The live segment under this texture when it is one of ours of the given size and
    // depth; else null.
    std::shared_ptr<SharedSegment> Find(const Texture& texture, uint32_t width, uint32_t height,
                                        int depth) const {
        for (const Target& target : targets_) {
            if (target.pixels != texture.data() || target.depth != depth) {
                continue;
            }
            auto segment = target.segment.lock();
            if (segment && static_cast<uint32_t>(segment->image()->width) == width &&
                static_cast<uint32_t>(segment->image()->height) == height) {
                return segment;
            }
        }
        return nullptr;
    }

    // Undoes every attachment (the connection is about to close, or is gone).
    void DetachAll(Display* display, bool connected) {
        for (Target& target : targets_) {
            if (connected) {
                XShmDetach(display, &target.info);
            }
        }
        if (connected && !targets_.empty()) {
            XSync(display, False);
        }
        targets_.clear();
    }

  private:
    struct Target {
        std::weak_ptr<SharedSegment> segment;
        XShmSegmentInfo info;  // a copy: the detach needs only the server's segment id
        const uint8_t* pixels;
        int depth;
    };

    void DetachUnused(Display* display) {
        std::erase_if(targets_, [&](Target& target) {
            if (!target.segment.expired()) {
                return false;
            }
            XShmDetach(display, &target.info);
            return true;
        });
    }

    std::vector<Target> targets_;
};

// Copies as much of the image as fits into the texture. A 24-bit picture has no alpha: its
// pixels are made opaque instead of keeping the server's undefined padding byte.
void CopyIntoTexture(const XImage& image, uint32_t width, uint32_t height, int depth,
                     Texture& into) {
    const uint32_t rows = std::min(height, into.height());
    const uint32_t columns = std::min(width, into.width());
    const bool opaque = depth != 32;
    for (uint32_t y = 0; y < rows; ++y) {
        const auto* source = reinterpret_cast<const uint8_t*>(image.data) +
                             static_cast<size_t>(y) * static_cast<size_t>(image.bytes_per_line);
        uint8_t* target = into.row(y);
        if (!opaque) {
            std::memcpy(target, source, size_t{columns} * 4);
            continue;
        }
        for (uint32_t x = 0; x < columns; ++x) {
            uint32_t pixel;
            std::memcpy(&pixel, source + size_t{x} * 4, 4);
            pixel |= kOpaqueAlpha;
            std::memcpy(target + size_t{x} * 4, &pixel, 4);
        }
    }
}

struct Extensions {
    bool shm = false;
    bool composite = false;
    bool damage = false;
    int damageEventBase = 0;
    bool randr = false;
    int randrEventBase = 0;
};

Extensions QueryExtensions(Display* display) {
    Extensions found;
    int errorBase = 0;
    found.shm = XShmQueryExtension(display) != 0;
    int eventBase = 0;
    found.composite = XCompositeQueryExtension(display, &eventBase, &errorBase) != 0;
    found.damage = XDamageQueryExtension(display, &found.damageEventBase, &errorBase) != 0;
    found.randr = XRRQueryExtension(display, &found.randrEventBase, &errorBase) != 0;
    return found;
}

// The area of the primary output in root coordinates; the whole root when RandR names none.
struct Area {
    int x = 0;
    int y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

Area PrimaryMonitorArea(Display* display, bool randr) {
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    Area area{0, 0, static_cast<uint32_t>(DisplayWidth(display, screen)),
              static_cast<uint32_t>(DisplayHeight(display, screen))};
    if (!randr) {
        return area;
    }
    const RROutput primary = XRRGetOutputPrimary(display, root);
    if (primary == 0) {
        return area;
    }
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (resources == nullptr) {
        return area;
    }
    if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, primary)) {
        if (output->crtc != 0) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
                if (crtc->width > 0 && crtc->height > 0) {
                    area = Area{crtc->x, crtc->y, crtc->width, crtc->height};
                }
                XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(resources);
    return area;
}

// One captured window or the primary monitor, on a connection of its own.
class X11CaptureItem final : public CaptureItem {
  public:
    // `window` 0 means the primary monitor.
    X11CaptureItem(DisplayPtr display, Window window, FileDescriptor wake)
        : display_(std::move(display)),
          extensions_(QueryExtensions(display_.get())),
          root_(DefaultRootWindow(display_.get())),
          window_(window),
          wake_(std::move(wake)) {}

    ~X11CaptureItem() override {
        Display* d = display_.get();
        if (x11::ConnectionLost(d)) {
            targets_.DetachAll(d, false);
            return;
        }
        x11::ErrorTrap trap(d);
        targets_.DetachAll(d, true);
        if (damage_ != 0) {
            XDamageDestroy(d, damage_);
        }
        if (redirected_) {
            XCompositeUnredirectWindow(d, window_, CompositeRedirectAutomatic);
        }
        trap.Failed();
    }

    // Sets up redirection, change reports and the first size; false with `error` set.
    bool Setup(std::string& error) {
        Display* d = display_.get();
        if (window_ == 0) {
            monitor_ = PrimaryMonitorArea(d, extensions_.randr);
            width_ = monitor_.width;
            height_ = monitor_.height;
            if (extensions_.randr) {
                XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
            }
            WatchDamage(root_);
            return true;
        }
        XWindowAttributes attributes;
        x11::ErrorTrap trap(d);
        if (XGetWindowAttributes(d, window_, &attributes) == 0 || trap.Failed()) {
            error = "window has gone";
            return false;
        }
        width_ = static_cast<uint32_t>(attributes.width);
        height_ = static_cast<uint32_t>(attributes.height);
        // Automatic redirection keeps the window's own picture off screen, so windows in
        // front of it do not cover what we read; the server still paints the screen itself.
        if (extensions_.composite) {
            x11::ErrorTrap redirect(d);
            XCompositeRedirectWindow(d, window_, CompositeRedirectAutomatic);
            redirected_ = !redirect.Failed();
        }
        XSelectInput(d, window_, StructureNotifyMask);
        WatchDamage(window_);
        return true;
    }

    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }

    bool WaitForChange(std::chrono::steady_clock::time_point deadline) override {
        Display* d = display_.get();
        // Without change reports the picture is polled at the delivery pace.
        bool changed = damage_ == 0;
        for (;;) {
            const bool lost = x11::ConnectionLost(d);
            if (!lost) {
                changed = DrainEvents() || changed;
            }
            if (changed && damage_ != 0) {
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return changed;
            }
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd fds[2] = {{wake_.get(), POLLIN, 0},
                             {lost ? -1 : ConnectionNumber(d), POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(wait)) > 0 && (fds[0].revents & POLLIN) != 0) {
                return changed;
            }
        }
    }

    TexturePtr CreateTarget(uint32_t width, uint32_t height) override {
        Display* d = display_.get();
        if (!extensions_.shm || x11::ConnectionLost(d)) {
            return nullptr;
        }
        int depth = DefaultDepth(d, DefaultScreen(d));
        Visual* visual = DefaultVisual(d, DefaultScreen(d));
        if (window_ != 0) {
            XWindowAttributes attributes;
            x11::ErrorTrap trap(d);
            if (XGetWindowAttributes(d, window_, &attributes) == 0 || trap.Failed()) {
                return nullptr;
            }
            depth = attributes.depth;
            visual = attributes.visual;
        }
        return targets_.Add(d, visual, depth, width, height);
    }

    Grab GrabInto(Texture& into) override {
        Display* d = display_.get();
        Grab grab;
        if (x11::ConnectionLost(d)) {
            grab.error = "X server connection lost";
            return grab;
        }
        if (damage_ != 0) {
            // Changes from here on raise a new report.
            XDamageSubtract(d, damage_, 0, 0);
        }
        Drawable source = root_;
        Area area = monitor_;
        int depth = DefaultDepth(d, DefaultScreen(d));
        Visual* visual = DefaultVisual(d, DefaultScreen(d));
        if (window_ != 0) {
            XWindowAttributes attributes;
            x11::ErrorTrap trap(d);
            if (XGetWindowAttributes(d, window_, &attributes) == 0 || trap.Failed() ||
                attributes.map_state != IsViewable) {
                grab.status = GrabStatus::Unavailable;
                return grab;
            }
            source = window_;
            area = Area{0, 0, static_cast<uint32_t>(attributes.width),
                        static_cast<uint32_t>(attributes.height)};
            depth = attributes.depth;
            visual = attributes.visual;
        }
        if (const auto segment = targets_.Find(into, area.width, area.height, depth)) {
            // The texture is the server's target itself: nothing left to copy.
            x11::ErrorTrap trap(d);
            if (XShmGetImage(d, source, segment->image(), area.x, area.y, AllPlanes) == 0 ||
                trap.Failed()) {
                if (window_ != 0) {
                    grab.status = GrabStatus::Unavailable;
                } else {
                    grab.error = "cannot read the screen";
                }
                return grab;
            }
            grab.status = GrabStatus::Ok;
            grab.width = area.width;
            grab.height = area.height;
            return grab;
        }
        if (!image_.Matches(area.width, area.height, depth)) {
            image_.Reset(d, visual, depth, area.width, area.height, extensions_.shm);
        }
        const XImage* image = image_.Fetch(source, area.x, area.y);
        if (image == nullptr) {
            // A window that went away between the two requests shows nothing; a monitor
            // that cannot be read is an error.
            if (window_ != 0) {
                grab.status = GrabStatus::Unavailable;
            } else {
                grab.error = "cannot read the screen";
            }
            return grab;
        }
        if (!IsBgraLayout(*image)) {
            grab.error = "unsupported pixel layout (" + std::to_string(image->bits_per_pixel) +
                         " bits per pixel, depth " + std::to_string(depth) + ")";
            return grab;
        }
        CopyIntoTexture(*image, area.width, area.height, depth, into);
        grab.status = GrabStatus::Ok;
        grab.width = area.width;
        grab.height = area.height;
        return grab;
    }

    void Interrupt() override {
        const uint64_t one = 1;
        // An eventfd write only fails when the counter would overflow: it is readable anyway.
        [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
    }

  private:
    void WatchDamage(Drawable drawable) {
        if (!extensions_.damage) {
            return;
        }
        x11::ErrorTrap trap(display_.get());
        damage_ = XDamageCreate(display_.get(), drawable, XDamageReportNonEmpty);
        if (trap.Failed()) {
            damage_ = 0;
        }
    }

    // Reads every queued event; true if any of them means the picture changed.
    bool DrainEvents() {
        Display* d = display_.get();
        bool changed = false;
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (extensions_.damage && event.type == extensions_.damageEventBase + XDamageNotify) {
                changed = true;
            } else if (extensions_.randr &&
                       event.type == extensions_.randrEventBase + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&event);
                if (window_ == 0) {
                    monitor_ = PrimaryMonitorArea(d, extensions_.randr);
                }
                changed = true;
            } else if (event.type == ConfigureNotify || event.type == MapNotify) {
                changed = true;
            }
        }
        return changed;
    }

    DisplayPtr display_;
    Extensions extensions_;
    Window root_;
    Window window_;        // 0: the primary monitor
    FileDescriptor wake_;  // readable once Interrupt was called
    Area monitor_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool redirected_ = false;
    Damage damage_ = 0;
    ServerImage image_;  // for textures that are not our own segments (or not of this size)
    SharedTargets targets_;
};

class X11CapturePlatform final : public CapturePlatform {
  public:
    bool IsSupported(std::string& error) override {
        const std::string name = x11::DisplayName();
        if (name.empty()) {
            error = "WgcCapture: no X display to capture (DISPLAY is not set)";
            return false;
        }
        const DisplayPtr display = x11::OpenDisplay();
        if (!display) {
            error = "WgcCapture: cannot open X display \"" + name + "\"";
            return false;
        }
        const int depth = DefaultDepth(display.get(), DefaultScreen(display.get()));
        if (depth != 24 && depth != 32) {
            error = "WgcCapture: X display \"" + name + "\" has depth " + std::to_string(depth) +
                    "; capture needs 24 or 32 bits per pixel";
            return false;
        }
        return true;
    }

    std::unique_ptr<WindowSystem> OpenWindowSystem() override { return sk::OpenWindowSystem(); }

    std::unique_ptr<CaptureItem> CreateForWindow(WindowHandle window, std::string& error) override {
        return Create(static_cast<Window>(window), error);
    }

    std::unique_ptr<CaptureItem> CreateForPrimaryMonitor(std::string& error) override {
        return Create(0, error);
    }

  private:
    static std::unique_ptr<CaptureItem> Create(Window window, std::string& error) {
        DisplayPtr display = x11::OpenDisplay();
        if (!display) {
            error = "cannot open X display \"" + x11::DisplayName() + "\"";
            return nullptr;
        }
        FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.get() < 0) {
            error = std::string("eventfd: ") + std::strerror(errno);
            return nullptr;
        }
        auto item = std::make_unique<X11CaptureItem>(std::move(display), window, std::move(wake));
        if (!item->Setup(error)) {
            return nullptr;
        }
        return item;
    }
};

}  // namespace

std::unique_ptr<CapturePlatform> CreateNativeCapturePlatform() {
    return std::make_unique<X11CapturePlatform>();
}

}  // namespace sk
