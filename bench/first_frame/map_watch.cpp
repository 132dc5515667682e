// SPDX-License-Identifier: Apache-2.0
#include "map_watch.h"

#include <X11/Xlib.h>
#include <poll.h>

MapWatch::MapWatch(const std::string& display) : x_(XOpenDisplay(display.c_str()))
{
    if (x_ != nullptr)
        XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
}

MapWatch::~MapWatch()
{
    if (x_ != nullptr)
        XCloseDisplay(x_);
}

void MapWatch::forget()
{
    XSync(x_, True);
}

namespace {

bool titled(Display* x, Window window, const std::string& title)
{
    char* name = nullptr;
    const bool same = XFetchName(x, window, &name) != 0 && name != nullptr && name == title;
    if (name != nullptr)
        XFree(name);
    return same;
}

}  // namespace

std::optional<MapWatch::Clock::time_point> MapWatch::await(const std::string& title,
                                                           const std::function<bool()>& goOn,
                                                           Clock::duration bound)
{
    const auto giveUp = Clock::now() + bound;
    while (Clock::now() < giveUp && goOn()) {
        while (XPending(x_) > 0) {
            XEvent event;
            XNextEvent(x_, &event);
            const auto at = Clock::now();
            if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(x_) &&
                titled(x_, event.xmap.window, title))
                return at;
        }
        pollfd ready{ConnectionNumber(x_), POLLIN, 0};
        ::poll(&ready, 1, 20);
    }
    return std::nullopt;
}
