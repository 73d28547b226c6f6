// first-frame PROGRAM [ARG...]: starts the program and prints, in
// milliseconds, how long it took until it first drew into a window of its
// own (the X server's damage report on a mapped top-level window whose
// _NET_WM_PID is the program). Mapping alone does not count, nor does the
// server clearing the new window to one colour: the window must show
// something drawn, at least two colours. The program is killed afterwards.
// Exit status 1 when no frame came within 60 s.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long window_pid(Display* d, Window w) {
    static Atom pid_atom = XInternAtom(d, "_NET_WM_PID", false);
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, false, XA_CARDINAL, &type, &format, &items, &left,
                           &data) == Success &&
        data && items == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

// Whether the window shows more than one colour: drawn content, not the
// background the server fills a mapped window with.
bool drawn(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.width <= 0 || a.height <= 0) return false;
    XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return false;
    unsigned long first = XGetPixel(image, 0, 0);
    bool varied = false;
    for (int y = 0; y < a.height && !varied; y += 2)
        for (int x = 0; x < a.width && !varied; x += 2) varied = XGetPixel(image, x, y) != first;
    XDestroyImage(image);
    return varied;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: first-frame PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fputs("first-frame: no display\n", stderr);
        return 2;
    }
    int damage_event, damage_error;
    if (!XDamageQueryExtension(d, &damage_event, &damage_error)) {
        std::fputs("first-frame: no DAMAGE extension\n", stderr);
        return 2;
    }
    // Windows come and go while we watch them; a request about one that is
    // gone fails harmlessly.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, false);

    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }

    std::set<Window> mapped;
    double ms = -1;
    auto deadline = start + std::chrono::seconds(60);
    int fd = ConnectionNumber(d);
    while (ms < 0 && std::chrono::steady_clock::now() < deadline) {
        if (!XPending(d)) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(fd, &fds);
            timeval tv{0, 100000};
            select(fd + 1, &fds, nullptr, nullptr, &tv);
            if (waitpid(child, nullptr, WNOHANG) == child) break;
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == CreateNotify) {
            // Watch every new top-level window from its start; whose it is
            // is known only once it has its properties.
            XDamageCreate(d, e.xcreatewindow.window, XDamageReportNonEmpty);
        } else if (e.type == MapNotify) {
            mapped.insert(e.xmap.window);
        } else if (e.type == damage_event + XDamageNotify) {
            auto* de = reinterpret_cast<XDamageNotifyEvent*>(&e);
            if (mapped.contains(de->drawable) && window_pid(d, de->drawable) == child &&
                drawn(d, de->drawable))
                ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                               start)
                         .count();
            XDamageSubtract(d, de->damage, None, None);
        }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    XCloseDisplay(d);
    if (ms < 0) {
        std::fputs("first-frame: no frame\n", stderr);
        return 1;
    }
    std::printf("%.1f\n", ms);
    return 0;
}
