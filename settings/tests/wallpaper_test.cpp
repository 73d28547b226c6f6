#include "wallpaper.hpp"

#include "fake_tools.hpp"
#include "pages_support.hpp"

#include <gtest/gtest.h>

using namespace settings;

namespace fs = std::filesystem;
using tamsel::test::read_file;
using tamsel::test::temp_dir;
using tamsel::test::write_file;

TEST(Wallpaper, ShipsOnlyLowerCasePngSorted) {
    auto dir = temp_dir("wallpapers");
    for (auto name : {"b.png", "A.png", "c.PNG", ".png", "notes.txt"}) write_file(dir / name, "x");
    fs::create_directories(dir / "d.png"); // the entry's type does not matter
    EXPECT_EQ(wallpaper::shipped(dir),
              (std::vector<fs::path>{dir / "A.png", dir / "b.png", dir / "d.png"}));
    EXPECT_TRUE(wallpaper::shipped(dir / "missing").empty());
}

TEST(Wallpaper, ChoiceFileRoundTrip) {
    auto home = temp_dir("wphome");
    auto file = home / ".config/tamsel/wallpaper";
    EXPECT_EQ(wallpaper::current(file), std::nullopt);

    wallpaper::set(fs::path("/pics/b.png"), file); // creates the missing folders
    EXPECT_EQ(read_file(file), "/pics/b.png\n");
    EXPECT_EQ(wallpaper::current(file), fs::path("/pics/b.png"));

    write_file(file, "\n\n  /pics/a.png \n\n");
    EXPECT_EQ(wallpaper::current(file), fs::path("/pics/a.png"));
    write_file(file, " \n");
    EXPECT_EQ(wallpaper::current(file), std::nullopt);

    wallpaper::set(std::nullopt, file);
    EXPECT_FALSE(fs::exists(file));
    wallpaper::set(std::nullopt, file); // deleting again is no failure
    EXPECT_EQ(wallpaper::current(file), std::nullopt);
}

TEST(Wallpaper, ChoiceFileIsUnderHome) {
    EXPECT_EQ(wallpaper::choice_file(), fs::path(g_get_home_dir()) / ".config/tamsel/wallpaper");
}

TEST(Wallpaper, Captions) {
    struct {
        wallpaper::Choice choice;
        const char* text;
    } cases[] = {
        {std::nullopt, "Default"},
        {fs::path("/w/b.png"), "B"},
        {fs::path("/w/dunes at night.png"), "Dunes at night"},
        {fs::path("/w/éte.png"), "Éte"},
        {fs::path("/w/straße.tar.png"), "Straße.tar"},
        {fs::path("/w/\xff"
                  "x.png"),
         "\xef\xbf\xbdx"},
    };
    for (auto& c : cases) EXPECT_EQ(wallpaper::caption(c.choice), c.text);
}

TEST(Wallpaper, UnderComparesComponents) {
    EXPECT_TRUE(
        wallpaper::under("/usr/share/tamsel/wallpapers/a.png", "/usr/share/tamsel/wallpapers"));
    EXPECT_TRUE(
        wallpaper::under("/usr/share/tamsel/wallpapers//a.png", "/usr/share/tamsel/wallpapers"));
    EXPECT_TRUE(
        wallpaper::under("/usr/share/tamsel/wallpapers/a.png", "/usr/share/tamsel/wallpapers/"));
    EXPECT_FALSE(
        wallpaper::under("/usr/share/tamsel/wallpapers2/a.png", "/usr/share/tamsel/wallpapers"));
    EXPECT_FALSE(wallpaper::under("/home/u/a.png", "/usr/share/tamsel/wallpapers"));
}

namespace {
// A small picture of one colour.
void png(const fs::path& path, guint32 rgba) {
    fs::create_directories(path.parent_path());
    auto pixbuf =
        tamsel::Ref<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, false, 8, 45, 100));
    gdk_pixbuf_fill(pixbuf.get(), rgba);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", nullptr, nullptr));
}

struct Tiles {
    std::vector<std::string> captions;
    std::vector<int> selected;
};

Tiles tiles(GtkFlowBox* flow) {
    Tiles out;
    for (int i = 0; auto* child = gtk_flow_box_get_child_at_index(flow, i); ++i) {
        auto labels = test::find(GTK_WIDGET(child), GTK_TYPE_LABEL);
        out.captions.push_back(labels.empty() ? "" : gtk_label_get_text(GTK_LABEL(labels.back())));
        if (gtk_flow_box_child_is_selected(child)) out.selected.push_back(i);
    }
    return out;
}

// The text shown under the picture button, as the user reads it.
std::string description(const test::Body& page) {
    auto groups = page.find(ADW_TYPE_PREFERENCES_GROUP);
    for (GtkWidget* label : test::find(groups.at(1), GTK_TYPE_LABEL)) {
        std::string text = gtk_label_get_text(GTK_LABEL(label));
        if (gtk_widget_get_visible(label) && text.starts_with("Now")) return text;
    }
    return "";
}

struct WallpaperGui : ::testing::Test {
    void SetUp() override {
        adw_init();
        dir = temp_dir("gui-wallpapers");
        png(dir / "b.png", 0x3070c0ff);
        png(dir / "A.png", 0xd06030ff);
        png(dir / "c.PNG", 0x30c060ff);
        write_file(dir / ".png", "x");
        write_file(dir / "notes.txt", "x");
        file = temp_dir("gui-wphome") / ".config/tamsel/wallpaper";
    }
    fs::path dir, file;
};
} // namespace

TEST_F(WallpaperGui, TilesAndTheirActivation) {
    test::Body page(wallpaper::page(dir, file));
    auto flows = page.find(GTK_TYPE_FLOW_BOX);
    ASSERT_EQ(flows.size(), 1u);
    GtkFlowBox* flow = GTK_FLOW_BOX(flows[0]);
    auto t = tiles(flow);
    EXPECT_EQ(t.captions, (std::vector<std::string>{"Default", "A", "B"}));
    EXPECT_EQ(t.selected, std::vector<int>{0});
    EXPECT_EQ(description(page), "");
    EXPECT_EQ(page.find(GTK_TYPE_PICTURE).size(), 2u);

    gtk_widget_activate(GTK_WIDGET(gtk_flow_box_get_child_at_index(flow, 2)));
    EXPECT_EQ(read_file(file), (dir / "b.png").string() + "\n");
    gtk_widget_activate(GTK_WIDGET(gtk_flow_box_get_child_at_index(flow, 0)));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(WallpaperGui, RecordedChoiceSelectsItsTile) {
    write_file(file, "\n" + (dir / "A.png").string() + "\n\n");
    {
        test::Body page(wallpaper::page(dir, file));
        EXPECT_EQ(tiles(GTK_FLOW_BOX(page.find(GTK_TYPE_FLOW_BOX).at(0))).selected,
                  std::vector<int>{1});
        EXPECT_EQ(description(page), "");
    }
    write_file(file, "/home/user/Pictures/cat & dog.png\n");
    {
        test::Body page(wallpaper::page(dir, file));
        EXPECT_TRUE(tiles(GTK_FLOW_BOX(page.find(GTK_TYPE_FLOW_BOX).at(0))).selected.empty());
        EXPECT_EQ(description(page), "Now: /home/user/Pictures/cat & dog.png");
    }
    // A shipped picture that is gone: no tile, and no description either.
    write_file(file, (dir / "gone.png").string());
    test::Body page(wallpaper::page(dir, file));
    EXPECT_TRUE(tiles(GTK_FLOW_BOX(page.find(GTK_TYPE_FLOW_BOX).at(0))).selected.empty());
    EXPECT_EQ(description(page), "");
}

TEST_F(WallpaperGui, ALongCaptionNeverWidensThePage) {
    int before = 0, after = 0;
    {
        test::Body page(wallpaper::page(dir, file));
        gtk_widget_measure(page.get(), GTK_ORIENTATION_HORIZONTAL, -1, &before, nullptr, nullptr,
                           nullptr);
    }
    png(dir / (std::string(80, 'w') + ".png"), 0x3070c0ff);
    test::Body page(wallpaper::page(dir, file));
    gtk_widget_measure(page.get(), GTK_ORIENTATION_HORIZONTAL, -1, &after, nullptr, nullptr,
                       nullptr);
    EXPECT_EQ(after, before);
    EXPECT_LE(after, 360);
}

TEST_F(WallpaperGui, MissingFolderShowsOnlyTheDefault) {
    test::Body page(wallpaper::page(dir / "missing", file));
    EXPECT_EQ(tiles(GTK_FLOW_BOX(page.find(GTK_TYPE_FLOW_BOX).at(0))).captions,
              std::vector<std::string>{"Default"});
}

TEST_F(WallpaperGui, FileDialogCancelledOrPicked) {
    test::Body page(wallpaper::page(dir, file));
    GtkFlowBox* flow = GTK_FLOW_BOX(page.find(GTK_TYPE_FLOW_BOX).at(0));
    GtkWidget* window = adw_window_new();
    adw_window_set_content(ADW_WINDOW(window), page.get());
    gtk_window_present(GTK_WINDOW(window));

    auto buttons = page.find(ADW_TYPE_BUTTON_ROW);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(test::title(buttons[0]), "Choose a Picture…");
    auto dialog = []() -> GtkWindow* {
        GListModel* list = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
            auto w = tamsel::Ref<GtkWindow>::adopt(GTK_WINDOW(g_list_model_get_item(list, i)));
            const char* t = gtk_window_get_title(w.get());
            if (t && std::string(t) == "Choose a Wallpaper" &&
                gtk_widget_get_visible(GTK_WIDGET(w.get())))
                return w.get();
        }
        return nullptr;
    };
    g_signal_emit_by_name(buttons[0], "activated");
    ASSERT_TRUE(test::spin_until([&] { return dialog() != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(dialog()), GTK_WINDOW(window));
    EXPECT_TRUE(gtk_window_get_modal(dialog()));
    gtk_window_close(dialog());
    EXPECT_TRUE(test::spin_until([&] { return dialog() == nullptr; }));
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(tiles(flow).selected, std::vector<int>{0});

    // What a pick hands back: a local file is recorded and unselects the tiles.
    auto remote = tamsel::Ref<GFile>::adopt(g_file_new_for_uri("https://pictures.invalid/a.png"));
    wallpaper::picked(flow, remote.get(), file);
    wallpaper::picked(flow, nullptr, file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(tiles(flow).selected, std::vector<int>{0});
    auto local = tamsel::Ref<GFile>::adopt(g_file_new_for_path("/home/user/Pictures/cat.png"));
    wallpaper::picked(flow, local.get(), file);
    EXPECT_EQ(read_file(file), "/home/user/Pictures/cat.png\n");
    EXPECT_TRUE(tiles(flow).selected.empty());
    gtk_window_destroy(GTK_WINDOW(window));
}
