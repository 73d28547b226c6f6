#include "wallpaper.hpp"
#include "i18n.hpp"

#include "files.hpp"
#include "shell.hpp"
#include "text.hpp"

#include <adwaita.h>
#include <gobj.hpp>
#include <task.hpp>

#include <algorithm>
#include <fstream>
#include <memory>

namespace settings::wallpaper {

std::filesystem::path choice_file() {
    return std::filesystem::path(g_get_home_dir()) / ".config/tamsel/wallpaper";
}

namespace {
// The extension as the text after the last ".", unless that "." starts the name.
bool is_png(const std::filesystem::path& path) {
    auto name = path.filename().native();
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "png";
}
} // namespace

std::vector<std::filesystem::path> shipped(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (auto& entry : files::entries(dir))
        if (is_png(entry)) out.push_back(entry);
    std::ranges::sort(out);
    return out;
}

Choice current(const std::filesystem::path& file) {
    auto text = files::read(file);
    if (!text) return std::nullopt;
    auto path = trim(*text);
    if (path.empty()) return std::nullopt;
    return std::filesystem::path(path);
}

void set(const Choice& choice, const std::filesystem::path& file) {
    std::error_code ec;
    if (!choice) {
        std::filesystem::remove(file, ec);
        return;
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream(file, std::ios::trunc | std::ios::binary) << choice->native() << '\n';
}

std::string caption(const Choice& choice) {
    if (!choice) return _("Default");
    auto stem = choice->stem().native();
    std::string name = tamsel::utf8_lossy(stem, tamsel::Nul::invalid);
    if (name.empty()) return name;
    const char* rest = g_utf8_next_char(name.c_str());
    tamsel::GStr first(g_utf8_strup(name.c_str(), rest - name.c_str()));
    return first.str() + rest;
}

bool under(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto& part : dir) {
        if (part.empty()) continue; // a trailing separator
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

void picked(GtkFlowBox* tiles, GFile* chosen, const std::filesystem::path& file) {
    if (!chosen) return;
    tamsel::GStr path(g_file_get_path(chosen));
    if (!path) return;
    set(std::filesystem::path(path.get()), file);
    gtk_flow_box_unselect_all(tiles);
}

namespace {

GtkWidget* tile(const Choice& choice) {
    GtkWidget* picture;
    if (choice) {
        picture = gtk_picture_new_for_filename(choice->c_str());
        gtk_picture_set_content_fit(GTK_PICTURE(picture), GTK_CONTENT_FIT_COVER);
        gtk_picture_set_can_shrink(GTK_PICTURE(picture), true);
    } else {
        // The gradient comes from the style sheet.
        picture = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_add_css_class(picture, "wallpaper-default");
    }
    gtk_widget_set_overflow(picture, GTK_OVERFLOW_HIDDEN);
    gtk_widget_add_css_class(picture, "wallpaper-thumb");

    GtkWidget* frame = gtk_aspect_frame_new(0.5, 0.5, 0.45, false);
    gtk_aspect_frame_set_child(GTK_ASPECT_FRAME(frame), picture);
    gtk_widget_set_size_request(frame, 96, 213);

    std::string text = caption(choice);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_add_css_class(label, "caption");
    // A long name must not widen the grid, and so the window: it is cut
    // short, and said in full by the tooltip and to screen readers.
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 12);
    gtk_widget_set_tooltip_text(label, text.c_str());

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_append(GTK_BOX(box), frame);
    gtk_box_append(GTK_BOX(box), label);
    return box;
}

tamsel::Task<void> choose(tamsel::Ref<GtkWidget> button, tamsel::Ref<GtkFlowBox> tiles,
                          std::filesystem::path file) {
    auto filter = tamsel::Ref<GtkFileFilter>::adopt(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), _("PNG pictures"));
    gtk_file_filter_add_mime_type(filter.get(), "image/png");
    auto filters = tamsel::Ref<GListStore>::adopt(g_list_store_new(GTK_TYPE_FILE_FILTER));
    g_list_store_append(filters.get(), filter.get());

    auto dialog = tamsel::Ref<GtkFileDialog>::adopt(gtk_file_dialog_new());
    gtk_file_dialog_set_title(dialog.get(), _("Choose a Wallpaper"));
    gtk_file_dialog_set_filters(dialog.get(), G_LIST_MODEL(filters.get()));
    gtk_file_dialog_set_modal(dialog.get(), true);

    GtkRoot* root = gtk_widget_get_root(button.get());
    GtkWindow* parent = GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    auto chosen = co_await tamsel::Async(
        [&](GAsyncReadyCallback done, gpointer data) {
            gtk_file_dialog_open(dialog.get(), parent, nullptr, done, data);
        },
        [](GObject* source, GAsyncResult* result) {
            return tamsel::Ref<GFile>::adopt(
                gtk_file_dialog_open_finish(GTK_FILE_DIALOG(source), result, nullptr));
        });
    picked(tiles.get(), chosen.get(), file);
}

} // namespace

GtkWidget* page(const std::filesystem::path& dir, const std::filesystem::path& file) {
    GtkWidget* page = adw_preferences_page_new();

    GtkWidget* tiles = gtk_flow_box_new();
    GtkFlowBox* flow = GTK_FLOW_BOX(tiles);
    gtk_flow_box_set_selection_mode(flow, GTK_SELECTION_SINGLE);
    gtk_flow_box_set_homogeneous(flow, true);
    gtk_flow_box_set_column_spacing(flow, 12);
    gtk_flow_box_set_row_spacing(flow, 12);
    gtk_flow_box_set_min_children_per_line(flow, 3);
    gtk_flow_box_set_max_children_per_line(flow, 6);

    std::vector<Choice> choices{std::nullopt};
    for (auto& picture : shipped(dir)) choices.emplace_back(picture);
    Choice now = current(file);
    for (size_t i = 0; i < choices.size(); ++i) {
        gtk_flow_box_append(flow, tile(choices[i]));
        if (choices[i] == now)
            gtk_flow_box_select_child(flow, gtk_flow_box_get_child_at_index(flow, int(i)));
    }
    tamsel::connect(tiles, "child-activated", [choices, file](GtkFlowBox*, GtkFlowBoxChild* child) {
        int index = gtk_flow_box_child_get_index(child);
        if (index >= 0 && size_t(index) < choices.size()) set(choices[size_t(index)], file);
    });

    GtkWidget* bin = adw_bin_new();
    gtk_widget_set_margin_top(bin, 6);
    gtk_widget_set_margin_bottom(bin, 6);
    adw_bin_set_child(ADW_BIN(bin), tiles);
    GtkWidget* pictures = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(pictures), _("Wallpaper"));
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(pictures), bin);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(pictures));

    GtkWidget* other = adw_preferences_group_new();
    GtkWidget* button = adw_button_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(button), _("Choose a Picture…"));
    adw_button_row_set_start_icon_name(ADW_BUTTON_ROW(button), "image-x-generic-symbolic");
    if (now && !under(*now, dir)) {
        // The description is markup; a file name is plain text.
        std::string path = now->string();
        tamsel::GStr shown(g_markup_escape_text(path.data(), gssize(path.size())));
        adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(other),
                                              tamsel::fill(_("Now: %s"), shown.str()).c_str());
    }
    tamsel::connect(button, "activated",
                    [flow = tamsel::Ref<GtkFlowBox>::share(flow), file](AdwButtonRow* row) {
                        tamsel::spawn(
                            choose(tamsel::Ref<GtkWidget>::share(GTK_WIDGET(row)), flow, file));
                    });
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(other), button);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(other));
    return page;
}

} // namespace settings::wallpaper
