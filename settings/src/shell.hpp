// What every page of the settings app shares: the command runner, the
// title-and-value row, the page wrapper and the system paths the pages read.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <chrono>
#include <deque>
#include <memory>
#include <type_traits>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

// Files and folders the pages read. main passes the system's own; tests pass
// fixture trees.
struct Paths {
    std::string passwd;        // /etc/passwd
    std::string power_supply;  // /sys/class/power_supply
    std::string backlight;     // /sys/class/backlight
    std::string wallpapers;    // /usr/share/tamsel/wallpapers
    std::string device_config; // /usr/lib/tamsel/device.toml
    std::string os_release;    // /etc/os-release
    std::string build_prop;    // /system/build.prop
    std::string meminfo;       // /proc/meminfo
};

// How long a command may take before it is killed and counts as failed: a
// tool waiting for a daemon that is not there would otherwise wait for ever.
inline constexpr std::chrono::milliseconds command_limit{5000};
// Joining a network or a device can take NetworkManager and BlueZ a while.
inline constexpr std::chrono::milliseconds connect_limit{90000};

// Runs `program` (looked up on PATH) with exactly `args`, `input` on its
// standard input, and waits for it, at most `limit`; past that the program
// and everything it started are killed. Standard output as UTF-8 (invalid
// bytes replaced) when it exits with status 0; otherwise the error to show:
// the program's standard error, or why it did not run or end well.
std::expected<std::string, std::string> run(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::string_view input = {},
                                            std::chrono::milliseconds limit = command_limit);

// The same, with only the output: nothing when the command failed.
// Standard input is empty; standard error is dropped.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args);

// The same, with `input` written to the program's standard input. Secrets go
// this way so that they never show in the process list.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input);

// A row with a title and, at its end, a dimmed selectable value.
GtkWidget* value_row(const std::string& title, const std::string& value);

// A row that is all slider: `start` (an icon or a button), then the scale
// filling the rest of the row; `name` is what screen readers call the row
// and the scale.
GtkWidget* slider_row(GtkWidget* start, GtkWidget* scale, const std::string& name);

// A category page: the body under its own header bar, titled `title`.
AdwNavigationPage* page(const std::string& title, GtkWidget* body);

// Runs `job` on a detached thread; the program ends if none can be started.
void detach(std::move_only_function<void()> job);

// Runs `job` on the main loop, soon.
void on_main(std::move_only_function<void()> job);

// Runs commands off the main loop, one job after another in the order they
// were pushed; each job's result is handed to the main loop as it arrives,
// unless the owner widget has been destroyed by then.
class Queue {
public:
    explicit Queue(GtkWidget* owner);

    // `work` runs on a worker thread (it may run commands but touches no
    // widgets); `done` gets its result on the main loop.
    template <typename Work, typename Done>
    void push(Work work, Done done) {
        using T = std::invoke_result_t<Work&>;
        add([s = state_, work = std::move(work), done = std::move(done)]() mutable {
            detach([s, work = std::move(work), done = std::move(done)]() mutable {
                if constexpr (std::is_void_v<T>) {
                    work();
                    on_main([s, done = std::move(done)]() mutable {
                        if (s->alive) done();
                        next(s);
                    });
                } else {
                    T result = work();
                    on_main([s, result = std::move(result), done = std::move(done)]() mutable {
                        if (s->alive) done(std::move(result));
                        next(s);
                    });
                }
            });
        });
    }

    // Whether a job is running or waiting.
    bool busy() const { return state_->busy; }

private:
    struct State {
        std::deque<std::move_only_function<void()>> waiting;
        bool busy = false;
        bool alive = true;
    };
    void add(std::move_only_function<void()> start);
    static void next(const std::shared_ptr<State>& s);
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Shows `text` as a toast in the window holding `widget` (its nearest toast
// overlay); says nothing when there is none.
void toast(GtkWidget* widget, const std::string& text);

// Marks an action row busy (a spinner at its end) or done, with `subtitle`
// under its title (none when empty).
void busy_row(GtkWidget* row, bool busy, const std::string& subtitle);

// The lines of a command's output: a line feed ends a line and a carriage
// return before it is dropped.
std::vector<std::string_view> lines(std::string_view text);

// Whether a command's output has a line that is exactly `wanted` (a failed
// command has none).
bool has_line(const std::optional<std::string>& text, std::string_view wanted);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// Unicode lower-casing.
std::string lower(std::string_view text);

} // namespace settings
