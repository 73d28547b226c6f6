// Driving the default main context from a test: a task run to its end, or
// iterations until a condition holds.
#pragma once

#include "task.hpp"

#include <glib.h>

#include <optional>

namespace tamsel::test {

template <typename T>
T run(Task<T> task) {
    std::optional<T> out;
    spawn(std::move(task), [&out](T value) { out.emplace(std::move(value)); });
    while (!out) g_main_context_iteration(nullptr, TRUE);
    return std::move(*out);
}

// Iterates the default main context until `done()` or about `ms` passed;
// says whether `done()` came. A wait with nothing to wait for
// (`[] { return false; }`) lets pending work run for that long.
template <typename F>
bool iterate_until(F done, int ms = 20000) {
    gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

} // namespace tamsel::test
