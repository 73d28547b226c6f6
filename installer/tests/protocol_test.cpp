#include "protocol.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

namespace protocol = installer::protocol;

TEST(Protocol, Lines) {
    struct Case {
        std::string line;
        protocol::Line expect;
    };
    using P = protocol::Progress;
    const Case cases[] = {
        {"progress 42 Copying files", P{0.42, "Copying files"}},
        {"progress 50", P{0.5, ""}},
        {"progress x y", P{0, "y"}},
        {"progress ", P{0, ""}},
        {"progress 42 ", P{0.42, ""}},
        {"progress 7.5 Writing  the  boot loader ", P{0.075, "Writing  the  boot loader "}},
        {"progress +10 a", P{0.1, "a"}},
        {"progress 42x a", P{0, "a"}},
        {"progress  a", P{0, "a"}},
        {"progress 150 Over", P{1, "Over"}},
        {"progress -3 Under", P{0, "Under"}},
        {"progress nan", P{0, ""}},
        {"progress inf", P{1, ""}},
        {"error Disk too small", protocol::Failure{"Disk too small"}},
        {"error ", protocol::Failure{""}},
        {"done", protocol::Done{}},
        {"done ", protocol::Ignored{}},
        {"Done", protocol::Ignored{}},
        {"done\r", protocol::Ignored{}},
        {"progress", protocol::Ignored{}},
        {"progress\t5", protocol::Ignored{}},
        {"error", protocol::Ignored{}},
        {"", protocol::Ignored{}},
        {std::string("progress 5\0x", 12), P{0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = protocol::parse(c.line);
        ASSERT_EQ(got.index(), c.expect.index());
        if (auto* p = std::get_if<P>(&got)) {
            EXPECT_DOUBLE_EQ(p->fraction, std::get<P>(c.expect).fraction);
            EXPECT_EQ(p->label, std::get<P>(c.expect).label);
        } else if (auto* f = std::get_if<protocol::Failure>(&got)) {
            EXPECT_EQ(f->message, std::get<protocol::Failure>(c.expect).message);
        }
    }
}

TEST(Protocol, OutcomeOfARun) {
    struct Case {
        std::vector<std::string> lines;
        bool done;
        std::string failure;
    };
    const Case cases[] = {
        {{}, false, "The installer stopped."},
        {{"progress 10 Checking", "error Disk too small"}, false, "Disk too small"},
        {{"error First", "error Second"}, false, "Second"},
        {{"error Bad", "error "}, false, "The installer stopped."},
        {{"error Bad", "progress 90 Cleaning up", "done", "progress 100"}, true, ""},
    };
    for (const Case& c : cases) {
        protocol::Outcome outcome;
        for (auto& l : c.lines) protocol::apply(outcome, protocol::parse(l));
        EXPECT_EQ(outcome.done, c.done);
        if (!c.done) {
            EXPECT_EQ(protocol::failure_text(outcome), c.failure);
        }
    }
}

TEST(Protocol, LinesAreDecodedWithReplacement) {
    // As the window reads the install script's lines.
    auto lossy = [](std::string_view line) {
        return tamsel::utf8_lossy(line, tamsel::Nul::invalid);
    };
    EXPECT_EQ(lossy("progress 5 Kopíer"), "progress 5 Kopíer");
    EXPECT_EQ(lossy("Fin\xffished"), "Fin\uFFFDished");
    // A NUL inside a line must not cut it short into a command.
    EXPECT_NE(lossy(std::string("done\0 no", 8)), "done");
}
