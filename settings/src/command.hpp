// Running the system's tools off the main loop, and reading what they answer.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtk/gtk.h>

#include "text.hpp"

namespace settings {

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
//
// `watch`, when given, sees the whole standard output so far each time more
// arrives, on the calling thread: an error from it ends the program and
// everything it started at once, and is what run returns.
using Watch = std::function<std::optional<std::string>(std::string_view out)>;
std::expected<std::string, std::string>
run(const std::string& program, const std::vector<std::string>& args, std::string_view input = {},
    std::chrono::milliseconds limit = command_limit, const Watch& watch = {});

// The same, with only the output: nothing when the command failed.
// Standard input is empty; standard error is dropped.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args);

// The same, with `input` written to the program's standard input. Secrets go
// this way so that they never show in the process list.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input);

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

// The lines of a command's output: a line feed ends a line and a carriage
// return before it is dropped.
std::vector<std::string_view> lines(std::string_view text);

// Whether a command's output has a line that is exactly `wanted` (a failed
// command has none).
bool has_line(const std::optional<std::string>& text, std::string_view wanted);

// `text` without white space at either end.
using tamsel::trim;

// Unicode lower-casing.
std::string lower(std::string_view text);

} // namespace settings
