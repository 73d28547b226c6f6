#include "fake_tools.hpp"
#include "gobj.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

using namespace tamsel;

TEST(Harness, SessionBusIsPrivateAndAppRegisters) {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    EXPECT_NE(std::string(address).find(g_getenv("TAMSEL_TEST_TMP")), std::string::npos);
    auto app = Ref<GApplication>::adopt(
        g_application_new("org.tamsel.HarnessTest", G_APPLICATION_DEFAULT_FLAGS));
    Error error;
    ASSERT_TRUE(g_application_register(app.get(), nullptr, error.out())) << error.message();
    EXPECT_FALSE(g_application_get_is_remote(app.get()));
}

TEST(Harness, WindowMapsUnderXvfb) {
    ASSERT_NE(g_getenv("DISPLAY"), nullptr);
    adw_init();
    GtkWidget* window = adw_window_new();
    bool mapped = false;
    connect(window, "map", [&mapped](GtkWidget*) { mapped = true; });
    gtk_window_present(GTK_WINDOW(window));
    for (int i = 0; i < 500 && !mapped; ++i) g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(mapped);
    gtk_window_destroy(GTK_WINDOW(window));
}

TEST(Harness, FakeToolsLogArgumentsAndPrintOutput) {
    test::tool("nmcli", "line one\n", 3);
    gchar* out = nullptr;
    int status = 0;
    const gchar* argv[] = {"nmcli", "-t", "two words", nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                             nullptr, nullptr, &out, nullptr, &status, nullptr));
    GStr owned(out);
    EXPECT_EQ(owned.str(), "line one\n");
    EXPECT_EQ(WEXITSTATUS(status), 3);
    auto calls = test::tool_calls("nmcli");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-t", "two words"}));
}
