// Two processes append to the message store at once while a reader follows
// it: no record is lost or torn, and the messages app ends up showing
// exactly what the store holds.
#include "app.hpp"
#include "store_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using modem::messages::Message;

namespace {

constexpr int writers = 2;

// Runs the main loop until `done` holds; false after a generous while.
template <typename F>
bool until(F done, int seconds = 120) {
    gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

double since(gint64 start) {
    return double(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
}

// The writer processes, each appending `count` records; bursts of 100 with a
// short pause when `paced`.
class Writers {
  public:
    Writers(int count, bool paced) {
        std::string program =
            std::string(g_getenv("TAMSEL_BUILD_ROOT")) + "/soak/soak-store-writer";
        std::string count_arg = std::to_string(count);
        for (int w = 0; w < writers; ++w) {
            std::string tag = std::to_string(w);
            const char* argv[] = {program.c_str(), tag.c_str(), count_arg.c_str(),
                                  paced ? "paced" : nullptr, nullptr};
            GPid pid = 0;
            tamsel::Error error;
            if (g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                              nullptr, nullptr, &pid, error.out()))
                pids_.push_back(pid);
            else
                ADD_FAILURE() << error.message();
        }
    }
    ~Writers() {
        for (pid_t pid : pids_) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Reaps the writers that ended; true when none is left.
    bool done() {
        for (pid_t& pid : pids_) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
                pid = -1;
            }
        }
        return std::ranges::all_of(pids_, [](pid_t p) { return p < 0; });
    }

  private:
    std::vector<pid_t> pids_;
};

// Checks that `stored` holds whole records of the writers, each writer's in
// the order it wrote them; the first fault found, or nothing. With
// `growing`, the last record may be one a writer is still in the middle of.
std::optional<std::string> check(const std::vector<Message>& stored, bool growing = false) {
    std::vector<int> next(writers, 0);
    for (size_t n = 0; n < stored.size(); ++n) {
        const Message& m = stored[n];
        int w = m.text.size() > 1 ? m.text[1] - '0' : -1;
        bool whole = m.text.starts_with("w") && w >= 0 && w < writers;
        if (whole) {
            int i = next[w]++;
            whole = m.text == soak::record_text(w, i) && m.number == soak::record_number(w, i) &&
                    m.incoming == soak::record_incoming(w, i) && !m.time.empty();
        }
        if (!whole && !(growing && n + 1 == stored.size()))
            return "record " + std::to_string(n) + " is damaged: " + m.text.substr(0, 40);
    }
    return std::nullopt;
}

// The conversations as the list shows them, top to bottom.
std::vector<std::string> row_titles(const ui::Ui& state) {
    std::vector<std::string> out;
    GListModel* model = G_LIST_MODEL(state.conversations.get());
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
        gpointer item = g_list_model_get_item(model, i);
        out.emplace_back(state.messages.number(ui::position(item)));
        g_object_unref(item);
    }
    return out;
}

} // namespace

TEST(StoreSoak, ConcurrentWritersAndAReader) {
    constexpr int per_writer = 5000;
    ::unlink(modem::messages::path().c_str());
    gint64 started = g_get_monotonic_time();
    Writers run(per_writer, false);
    // Read the whole store over and over while it grows.
    size_t reads = 0, most = 0, torn = 0;
    while (!run.done()) {
        auto stored = modem::messages::all();
        ASSERT_EQ(check(stored, true), std::nullopt) << "after " << stored.size() << " records";
        // A read may meet a record still being written; the writer's close
        // brings the watch round again.
        torn += check(stored).has_value();
        ASSERT_GE(stored.size(), most) << "the store shrank";
        most = stored.size();
        ++reads;
    }
    double written = since(started);
    auto stored = modem::messages::all();
    ASSERT_EQ(stored.size(), size_t(writers * per_writer));
    ASSERT_EQ(check(stored), std::nullopt);
    std::fprintf(stderr,
                 "store: %d records from %d writers in %.1f s, %zu full reads meanwhile, %zu of "
                 "them ending in a record still being written\n",
                 writers * per_writer, writers, written, reads, torn);
}

TEST(AppSoak, ConcurrentWritersWhileTheAppReloads) {
    constexpr int per_writer = 300;
    auto app = ui::application();
    ASSERT_TRUE(g_application_register(G_APPLICATION(app.get()), nullptr, nullptr));
    ::unlink(modem::messages::path().c_str());
    auto state = ui::build(app.get());
    // One conversation is open, so its thread is refilled on every change too.
    const std::string watched = soak::record_number(0, 0);
    ui::open_thread(state, watched);
    ASSERT_TRUE(state->open);
    until([] { return !g_main_context_pending(nullptr); });

    gint64 started = g_get_monotonic_time();
    Writers run(per_writer, true);
    // How long the main loop went without coming back to draw or take input.
    gint64 last = g_get_monotonic_time(), longest = 0;
    ASSERT_TRUE(until([&] {
        gint64 now = g_get_monotonic_time();
        longest = std::max(longest, now - last);
        last = now;
        return run.done();
    }));
    double written = since(started);
    std::vector<Message> stored = modem::messages::all();
    ASSERT_EQ(stored.size(), size_t(writers * per_writer));
    ASSERT_EQ(check(stored), std::nullopt);

    // The app catches up with the last change and shows the store as it is.
    ASSERT_TRUE(until([&] {
        return state->messages.size() == stored.size() && state->messages.all() == stored;
    })) << "app holds "
        << state->messages.size() << " of " << stored.size();
    double caught_up = since(started);
    std::vector<std::string> titles;
    for (size_t i : ui::conversations(stored)) titles.push_back(stored[i].number);
    EXPECT_EQ(titles.size(), size_t(soak::conversation_count));
    EXPECT_EQ(row_titles(*state), titles);
    ASSERT_TRUE(state->open);
    EXPECT_EQ(g_list_model_get_n_items(G_LIST_MODEL(state->open->bubbles.get())),
              size_t(std::ranges::count(stored, watched, &Message::number)));

    gint64 before = g_get_monotonic_time();
    ui::reload(state);
    std::fprintf(stderr,
                 "app: %d records from %d writers in %.1f s; caught up after %.1f s; "
                 "longest main loop turn %.1f s; one reload with nothing new %.3f s\n",
                 writers * per_writer, writers, written, caught_up,
                 double(longest) / G_USEC_PER_SEC, since(before));
    GtkWidget* window = gtk_widget_get_ancestor(GTK_WIDGET(state->split.get()), GTK_TYPE_WINDOW);
    if (window) gtk_window_destroy(GTK_WINDOW(window));
    until([] { return !g_main_context_pending(nullptr); });
}
