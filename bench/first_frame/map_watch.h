// SPDX-License-Identifier: Apache-2.0
// The moment a window is mapped on an X display: Xlib stays in
// map_watch.cpp, away from the names it defines (Display, None, Bool).

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct _XDisplay;

class MapWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Watches the root window of `display` for the mapping of its children.
    explicit MapWatch(const std::string& display);
    ~MapWatch();
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    bool connected() const { return x_ != nullptr; }
    // Drops every event that the server has sent so far.
    void forget();
    // When a top-level window titled `title` was mapped, as read from the
    // connection; nothing once `goOn` says false or `bound` has passed.
    std::optional<Clock::time_point> await(const std::string& title,
                                           const std::function<bool()>& goOn,
                                           Clock::duration bound);

private:
    _XDisplay* x_ = nullptr;
};
