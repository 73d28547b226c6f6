// The main list's search: which rows match what is typed, and the floating
// search bar that filters the list.
#pragma once

#include "list.hpp"

#include "gobj.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace settings::list {

// One searchable row.
struct Entry {
    std::string search_text; // lower-cased title and keywords
    tamsel::Ref<GtkWidget> row;
    tamsel::Ref<GtkWidget> list; // the row's group
};

std::string search_text(const Section& section);

// Whether every word of the query (lower-cased and trimmed) occurs in `text`.
bool matches(std::string_view text, std::string_view query);

// The query as the search uses it: lower case, trimmed.
std::string query(std::string_view typed);

// The rows the search filters, in list order, and what it shows or hides
// with them.
class Search {
  public:
    // `head` shows only while nothing is typed (the large title, the user card).
    // `list` is the box of the main list, where the page telling that nothing
    // matches is appended the first time nothing does: most starts never
    // need it, and the first frame does not wait for it.
    Search(std::vector<tamsel::Ref<GtkWidget>> head, GtkWidget* list);
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    GtkWidget* field() const { return field_.get(); }

    std::size_t size() const { return entries_.size(); }
    void add(Entry entry) { entries_.push_back(std::move(entry)); }
    // A row that joins the list later, at index `at` of the rows; the list
    // is filtered again.
    void insert(std::size_t at, Entry entry);

    // Shows the rows and groups matching the field's text.
    void filter();
    // Enter in the search field opens the first row found; a toggle only
    // gets the focus, so that Enter never flips a radio by surprise.
    void open_first();

  private:
    std::vector<tamsel::Ref<GtkWidget>> head_;
    std::vector<Entry> entries_;
    tamsel::Ref<GtkWidget> field_;
    GtkWidget* list_;                 // weak: the list holds what holds us
    GtkWidget* no_results_ = nullptr; // weak: the list holds it once made
    void show_no_results(bool show);
};

// `content` with the search bar floating at its bottom. While it is shown,
// typing anywhere in the window searches and Ctrl+F goes to the field; on a
// page, keys are the page's.
GtkWidget* with_search_bar(GtkWidget* content, const std::shared_ptr<Search>& search);

} // namespace settings::list
