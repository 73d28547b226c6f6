// The live list: ids, arrival order, the indexes, walks, and the note blocks.
#include "core.hpp"
#include "notes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

using namespace herald;

TEST(Ids, StartAtOneAndSkipZeroAndLiveIdsOnWrap) {
    Core core;
    EXPECT_EQ(core::fresh_id(core), 1u);
    EXPECT_EQ(core::fresh_id(core), 2u);

    core.notes.put(1, Note{});
    core.last_id = UINT32_MAX - 1;
    EXPECT_EQ(core::fresh_id(core), UINT32_MAX);
    EXPECT_EQ(core::fresh_id(core), 2u); // past 0 and the live 1
}

namespace {
std::vector<std::uint32_t> order(const Notes& notes) {
    std::vector<std::uint32_t> ids;
    notes.each([&](std::uint32_t id, const Note&) { ids.push_back(id); });
    return ids;
}
Note from(std::uint32_t conn, std::string key) {
    return Note("", "", "", "", "", Source{conn, key});
}
Note bus(std::string summary) {
    return Note("", "", summary, "", "");
}
} // namespace

TEST(Notes, KeepArrivalOrderAndTheirIndexes) {
    Notes notes;
    notes.put(1, from(1, "k"));
    notes.put(2, from(2, "k")); // the same key of another source
    notes.put(3, bus("bus"));
    notes.put(4, from(1, "j"));
    EXPECT_EQ(notes.of_source(1, "k"), 1u);
    EXPECT_EQ(notes.of_source(2, "k"), 2u);
    EXPECT_EQ(notes.of_source(3, "k"), std::nullopt);

    notes.put(1, from(1, "k")); // a replacement moves to the end
    EXPECT_EQ(order(notes), (std::vector<std::uint32_t>{2, 3, 4, 1}));
    EXPECT_EQ(notes.of_source(1), (std::vector<std::uint32_t>{4, 1}));

    // A bus client replacing a source's note takes it away from the source.
    notes.put(4, bus("taken over"));
    EXPECT_EQ(notes.of_source(1, "j"), std::nullopt);
    EXPECT_EQ(notes.of_source(1), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(notes.find(4)->summary(), "taken over");

    EXPECT_EQ(notes.take(2)->source(), (Source{2, "k"}));
    EXPECT_EQ(notes.take(2), std::nullopt);
    EXPECT_EQ(notes.of_source(2, "k"), std::nullopt);
    EXPECT_EQ(order(notes), (std::vector<std::uint32_t>{3, 1, 4}));
    EXPECT_EQ(notes.size(), 3u);
}

TEST(Notes, MatchAPlainListThroughGapsCompactionAndWalks) {
    // Random puts, replacements and takes against a plain list, with walks
    // begun along the way: every walk yields exactly the notes that were
    // there when it began and are still there, in order.
    Notes notes;
    std::vector<std::pair<std::uint32_t, std::string>> model;
    struct Walk {
        std::shared_ptr<Notes::Cursor> cursor;
        std::vector<std::uint32_t> expected; // ids at its start
        std::vector<std::uint32_t> got;
        std::set<std::uint32_t> touched; // put or taken since it began
    };
    std::vector<Walk> walks;
    std::uint32_t seed = 12345;
    auto random = [&](std::uint32_t n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % n;
    };
    auto finish = [&](Walk& w) {
        while (auto e = notes.next(*w.cursor)) w.got.push_back(e->first);
        std::vector<std::uint32_t> still;
        for (auto id : w.expected)
            if (std::ranges::find(w.got, id) != w.got.end()) still.push_back(id);
        // Nothing new, nothing twice, order kept.
        EXPECT_EQ(w.got, still);
        for (auto id : w.expected) {
            if (std::ranges::find(w.got, id) != w.got.end()) continue;
            EXPECT_TRUE(w.touched.contains(id)) << "a note left alone was skipped";
        }
    };
    for (int step = 0; step < 20000; ++step) {
        std::uint32_t id = 1 + random(3000);
        for (auto& w : walks) w.touched.insert(id);
        if (random(3) == 0) {
            auto taken = notes.take(id);
            auto it = std::ranges::find(model, id, &std::pair<std::uint32_t, std::string>::first);
            ASSERT_EQ(taken.has_value(), it != model.end());
            if (taken) {
                EXPECT_EQ(taken->summary(), it->second);
                model.erase(it);
            }
        } else {
            std::string text = "s" + std::to_string(step);
            // Some from sources, under a key of their own.
            if (random(2) == 0)
                notes.put(id,
                          Note("", "", text, "", "", Source{id % 3 + 1, "k" + std::to_string(id)}));
            else
                notes.put(id, bus(text));
            std::erase_if(model, [&](auto& e) { return e.first == id; });
            model.emplace_back(id, text);
        }
        if (step % 997 == 0) {
            Walk w{notes.cursor(), {}, {}, {}};
            for (auto& [mid, text] : model) w.expected.push_back(mid);
            walks.push_back(std::move(w));
        }
        if (step % 13 == 0)
            for (auto& w : walks)
                if (auto e = notes.next(*w.cursor)) w.got.push_back(e->first);
    }
    for (auto& w : walks) finish(w);
    ASSERT_EQ(notes.size(), model.size());
    std::vector<std::uint32_t> want;
    for (auto& [id, text] : model) {
        want.push_back(id);
        ASSERT_NE(notes.find(id), nullptr);
        EXPECT_EQ(notes.find(id)->summary(), text);
    }
    EXPECT_EQ(order(notes), want);
    EXPECT_EQ(notes.oldest(), want.front());
    std::vector<std::uint32_t> of_one;
    for (auto id : want) {
        auto source = notes.find(id)->source();
        std::string key = "k" + std::to_string(id);
        EXPECT_EQ(notes.of_source(id % 3 + 1, key),
                  source ? std::optional<std::uint32_t>(id) : std::nullopt);
        if (source && source->conn == 1) of_one.push_back(id);
    }
    EXPECT_EQ(notes.of_source(1), of_one);
}

TEST(Notes, KeepTheirTextsWhateverTheirSize) {
    std::string big(100000, 'b');
    Note note("app", "", big, "body\twith tab", "12:00", Source{4000000000u, "key"});
    EXPECT_EQ(note.app(), "app");
    EXPECT_EQ(note.app_name(), "");
    EXPECT_EQ(note.summary(), big);
    EXPECT_EQ(note.body(), "body\twith tab");
    EXPECT_EQ(note.time(), "12:00");
    EXPECT_EQ(note.source(), (Source{4000000000u, "key"}));
    EXPECT_EQ(Note().source(), std::nullopt);
    EXPECT_EQ(Note().summary(), "");
}
