// Runs a task to completion on the default main context.
#pragma once

#include "task.hpp"

#include <optional>

namespace tamsel::test {

template <typename T>
T run(Task<T> task) {
    std::optional<T> out;
    spawn(std::move(task), [&out](T value) { out.emplace(std::move(value)); });
    while (!out)
        g_main_context_iteration(nullptr, TRUE);
    return std::move(*out);
}

// Iterates the default main context until `done()` or about `ms` passed.
template <typename F>
bool iterate_until(F done, int ms = 10000) {
    gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

} // namespace tamsel::test
