// The USB gadget as the daemon sees it: the blobs for ep0, and set-up and
// teardown against a configfs-like tree in a temporary directory.
#include "usb.hpp"
#include "usb_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace debugd::usb;
using debugd::Fd;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    return std::vector<std::uint8_t>(list.begin(), list.end());
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

TEST(UsbBlobs, DescriptorsMatchTheLayoutByteForByte) {
    std::span<const std::uint8_t> d = descriptors;
    ASSERT_EQ(d.size(), 144u);
    const std::uint32_t header[] = {3, 144, 0x0F, 3, 3, 5, 1};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(le32(d, i * 4), header[i]) << "header word " << i;

    const auto iface = bytes({0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x42, 0x01, 0x01});
    const auto companion = bytes({0x06, 0x30, 0x00, 0x00, 0x00, 0x00});
    struct Piece {
        std::size_t at;
        std::vector<std::uint8_t> want;
    } pieces[] = {
        {28, iface},
        {37, bytes({0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00})},
        {44, bytes({0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00})},
        {51, iface},
        {60, bytes({0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00})},
        {67, bytes({0x07, 0x05, 0x82, 0x02, 0x00, 0x02, 0x00})},
        {74, iface},
        {83, bytes({0x07, 0x05, 0x01, 0x02, 0x00, 0x04, 0x00})},
        {90, companion},
        {96, bytes({0x07, 0x05, 0x82, 0x02, 0x00, 0x04, 0x00})},
        {103, companion},
        {109, bytes({0x00, 35,  0,   0,   0,   0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00,
                     0x01, 'W', 'I', 'N', 'U', 'S',  'B',  0,    0,    0,    0,    0,
                     0,    0,   0,   0,   0,   0,    0,    0,    0,    0,    0})},
    };
    for (const auto& p : pieces) {
        auto got = d.subspan(p.at, p.want.size());
        EXPECT_EQ(std::vector(got.begin(), got.end()), p.want) << "at offset " << p.at;
    }
    EXPECT_EQ(pieces[std::size(pieces) - 1].at + 35, d.size());

    // The kernel walks each speed's set by bLength; the counts must match.
    std::size_t at = 28;
    for (std::uint32_t count : {3u, 3u, 5u}) {
        for (std::uint32_t i = 0; i < count; ++i) at += d[at];
    }
    EXPECT_EQ(at, 109u);
}

TEST(UsbBlobs, StringsMatchTheLayoutByteForByte) {
    const auto want =
        bytes({2,    0,    0,   0,   32,  0,   0,   0,   1,   0,   0,   0,   1,   0,   0,   0,
               0x09, 0x04, 'A', 'D', 'B', ' ', 'I', 'n', 't', 'e', 'r', 'f', 'a', 'c', 'e', 0});
    EXPECT_EQ(std::vector(strings.begin(), strings.end()), want);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A gadget the system made, controllers, and a kernel that records what the
// daemon asks of it. The mount makes ep0 appear, as FunctionFS does.
struct FakeGadget : testing::Test {
    fs::path root;
    Paths paths;
    std::vector<std::string> mounts;
    std::vector<std::pair<std::string, std::string>> writes; // path below the gadget, text
    std::function<std::optional<std::string>(const std::string& rel, std::string_view text)> fail;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "usb-gadget-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        paths = {(root / "g1").string(), (root / "ffs" / "adb").string(), (root / "udc").string()};
        fs::create_directories(g("configs/c.1"));
        fs::create_directories(g("functions"));
        fs::create_directories(g("os_desc"));
        for (auto attr : {"UDC", "os_desc/use", "os_desc/b_vendor_code", "os_desc/qw_sign"})
            spit(g(attr), "");
        fs::create_directories(root / "udc");
    }
    void TearDown() override { fs::remove_all(root); }
    // A new tree for the next case of a table.
    void fresh() {
        TearDown();
        SetUp();
        mounts.clear();
        writes.clear();
        fail = nullptr;
    }

    fs::path g(std::string_view rel) const { return fs::path(paths.gadget) / rel; }
    void controllers(std::initializer_list<const char*> names) {
        for (auto n : names) fs::create_directory(root / "udc" / n);
    }
    // What the system lists first; the daemon must agree with it.
    std::string first_listed() const {
        return fs::directory_iterator(root / "udc")->path().filename();
    }

    Kernel kernel() {
        return Kernel{
            .mount = [this](const std::string& dir) -> std::expected<void, std::string> {
                mounts.push_back(dir);
                spit(fs::path(dir) / "ep0", "");
                return {};
            },
            .write = [this](const std::string& path,
                            std::string_view text) -> std::expected<void, std::string> {
                std::string rel = fs::relative(path, paths.gadget).string();
                writes.emplace_back(rel, text);
                if (fail)
                    if (auto err = fail(rel, text)) return std::unexpected(*err);
                return system_kernel().write(path, text);
            },
        };
    }

    // Every write to this attribute fails with the error.
    void refuse(std::string attr, std::string error) {
        fail = [=](const std::string& rel, std::string_view) -> std::optional<std::string> {
            if (rel == attr) return error;
            return std::nullopt;
        };
    }

    bool linked() const { return fs::is_symlink(g("configs/c.1/ffs.adb")); }
    std::string udc() const { return slurp(g("UDC")); }
};

using Writes = std::vector<std::pair<std::string, std::string>>;
const Writes os_desc_writes = {
    {"os_desc/use", "1"}, {"os_desc/b_vendor_code", "0x1"}, {"os_desc/qw_sign", "MSFT100"}};

Writes concat(std::initializer_list<Writes> parts) {
    Writes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(FakeGadget, FreshUnboundGadgetGetsTheFunctionAndTheFirstController) {
    controllers({"musb-hdrc.0", "dummy_udc.1"});
    const std::string first = first_listed();

    auto bound = set_up(paths, kernel());
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->controller, first);
    EXPECT_TRUE(bound->ep0);

    EXPECT_TRUE(fs::is_directory(g("functions/ffs.adb")));
    EXPECT_EQ(mounts, std::vector<std::string>{paths.ffs});
    std::string ep0 = slurp(fs::path(paths.ffs) / "ep0");
    EXPECT_EQ(ep0, std::string(descriptors.begin(), descriptors.end()) +
                       std::string(strings.begin(), strings.end()));
    EXPECT_EQ(fs::read_symlink(g("configs/c.1/ffs.adb")), g("functions/ffs.adb"));
    EXPECT_EQ(fs::read_symlink(g("os_desc/c.1")), g("configs/c.1"));
    EXPECT_EQ(slurp(g("os_desc/use")), "1");
    EXPECT_EQ(slurp(g("os_desc/b_vendor_code")), "0x1");
    EXPECT_EQ(slurp(g("os_desc/qw_sign")), "MSFT100");
    EXPECT_EQ(udc(), first);
    // Nothing to unbind: the configuration is written, then bound once.
    EXPECT_EQ(writes, concat({os_desc_writes, {{"UDC", first}}}));
}

TEST_F(FakeGadget, BoundGadgetIsUnboundAndReturnsToItsController) {
    controllers({"a.udc", "b.udc"});
    std::string other = first_listed() == "a.udc" ? "b.udc" : "a.udc";
    spit(g("UDC"), other + "\n");

    auto bound = set_up(paths, kernel());
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->controller, other);
    EXPECT_EQ(writes, concat({{{"UDC", "\n"}}, os_desc_writes, {{"UDC", other}}}));
    EXPECT_EQ(udc(), other);
    EXPECT_TRUE(linked());
}

TEST_F(FakeGadget, UncleanStopLeavesFunctionMountAndLinkThatAreReused) {
    controllers({"ci_hdrc.0"});
    fs::create_directory(g("functions/ffs.adb"));
    fs::create_directories(paths.ffs);
    spit(fs::path(paths.ffs) / "ep0", "");
    fs::create_directory_symlink(g("functions/ffs.adb"), g("configs/c.1/ffs.adb"));
    fs::create_directory_symlink(g("configs/c.1"), g("os_desc/c.1"));
    spit(g("UDC"), "ci_hdrc.0\n");

    auto bound = set_up(paths, kernel());
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_TRUE(mounts.empty());
    EXPECT_EQ(slurp(fs::path(paths.ffs) / "ep0").size(), descriptors.size() + strings.size());
    EXPECT_EQ(writes, concat({{{"UDC", "\n"}}, os_desc_writes, {{"UDC", "ci_hdrc.0"}}}));
    EXPECT_TRUE(linked());
}

TEST_F(FakeGadget, FailedBindTakesTheFunctionOutAndRebinds) {
    controllers({"ci_hdrc.0"});
    spit(g("UDC"), "ci_hdrc.0\n");
    int binds = 0;
    fail = [&](const std::string& rel, std::string_view text) -> std::optional<std::string> {
        if (rel == "UDC" && text != "\n" && binds++ == 0) return "No such device (os error 19)";
        return std::nullopt;
    };

    auto bound = set_up(paths, kernel());
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "No such device (os error 19)");
    EXPECT_FALSE(linked());
    EXPECT_EQ(
        writes,
        concat({{{"UDC", "\n"}}, os_desc_writes, {{"UDC", "ci_hdrc.0"}, {"UDC", "ci_hdrc.0"}}}));
    EXPECT_EQ(udc(), "ci_hdrc.0");
}

TEST_F(FakeGadget, OsDescriptorFailuresDoNotStopTheSetUp) {
    controllers({"ci_hdrc.0"});
    fs::remove_all(g("os_desc"));
    auto bound = set_up(paths, kernel());
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(udc(), "ci_hdrc.0");
}

TEST_F(FakeGadget, SetUpFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeGadget&)> arrange;
        std::string error;
    } cases[] = {
        {"no gadget", [](FakeGadget& f) { fs::remove_all(f.g("")); },
         "no USB gadget (the device is not a USB device)"},
        {"no controller", [](FakeGadget&) {}, "no USB device controller"},
        {"no controller class", [](FakeGadget& f) { fs::remove_all(f.root / "udc"); },
         "no USB device controller"},
        {"mount point is a file",
         [](FakeGadget& f) {
             fs::create_directories(f.root / "ffs");
             spit(f.paths.ffs, "");
         },
         "Not a directory (os error 20)"},
        {"unbind refused",
         [](FakeGadget& f) {
             spit(f.g("UDC"), "ci_hdrc.0\n");
             f.refuse("UDC", "Device or resource busy (os error 16)");
         },
         "Device or resource busy (os error 16)"},
    };
    for (auto& c : cases) {
        fresh();
        c.arrange(*this);
        auto bound = set_up(paths, kernel());
        ASSERT_FALSE(bound) << c.name;
        EXPECT_EQ(bound.error(), c.error) << c.name;
    }
}

TEST_F(FakeGadget, MountFailureIsReportedAndNothingIsBound) {
    controllers({"ci_hdrc.0"});
    Kernel k = kernel();
    k.mount = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("No such device (os error 19)");
    };
    auto bound = set_up(paths, k);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "No such device (os error 19)");
    EXPECT_TRUE(writes.empty());
    EXPECT_FALSE(linked());
}

TEST_F(FakeGadget, TheUsbThreadLogsHowSetUpWent) {
    struct Case {
        const char* name;
        std::function<void(FakeGadget&)> arrange;
        std::string log;
    } cases[] = {
        // The fake function has no bulk endpoints, so the first session cannot start.
        {"bound", [](FakeGadget&) {},
         "debugd: USB on ci_hdrc.0\ndebugd: USB endpoints: No such file or directory (os error "
         "2)\n"},
        {"no gadget", [](FakeGadget& f) { fs::remove_all(f.g("")); },
         "debugd: USB: no USB gadget (the device is not a USB device)\n"},
        {"bind fails", [](FakeGadget& f) { f.refuse("UDC", "No such device (os error 19)"); },
         "debugd: USB: No such device (os error 19)\n"},
    };
    for (auto& c : cases) {
        fresh();
        controllers({"ci_hdrc.0"});
        c.arrange(*this);
        StderrCapture log;
        serve(paths, kernel(), debugd::SessionConfig{}, [] { return false; });
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

TEST_F(FakeGadget, TeardownRestoresTheGadget) {
    struct Case {
        const char* name;
        std::string udc_before;
        bool controller;
        Writes writes;
        std::string udc_after;
    } cases[] = {
        {"bound", "ci_hdrc.0\n", true, {{"UDC", "\n"}, {"UDC", "ci_hdrc.0"}}, "ci_hdrc.0"},
        {"left unbound", "", true, {{"UDC", "\n"}, {"UDC", "ci_hdrc.0"}}, "ci_hdrc.0"},
        {"no controller", "", false, {{"UDC", "\n"}}, "\n"},
    };
    for (auto& c : cases) {
        fresh();
        if (c.controller) controllers({"ci_hdrc.0"});
        fs::create_directory(g("functions/ffs.adb"));
        fs::create_directory_symlink(g("functions/ffs.adb"), g("configs/c.1/ffs.adb"));
        spit(g("UDC"), c.udc_before);

        teardown(paths, kernel());
        EXPECT_FALSE(linked()) << c.name;
        EXPECT_EQ(writes, c.writes) << c.name;
        EXPECT_EQ(udc(), c.udc_after) << c.name;
        // The function and the mount stay for the next start.
        EXPECT_TRUE(fs::is_directory(g("functions/ffs.adb"))) << c.name;
    }
}

TEST_F(FakeGadget, TeardownWithoutTheFunctionTouchesNothing) {
    controllers({"ci_hdrc.0"});
    spit(g("UDC"), "ci_hdrc.0\n");
    teardown(paths, kernel());
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(udc(), "ci_hdrc.0\n");
}

TEST(UsbEp0, EventsAreDrainedUntilTheEndpointCloses) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::array<std::uint8_t, 12 * 3 + 5> events{};
    ASSERT_EQ(::write(sv[1], events.data(), events.size()), ssize_t(events.size()));
    ::shutdown(sv[1], SHUT_WR);
    drain_ep0(Fd(sv[0]));
    // The thread owns ep0 and closes it when it ends: the peer sees the end.
    char c;
    EXPECT_EQ(::recv(sv[1], &c, 1, MSG_DONTWAIT), 0);
    ::close(sv[1]);
}

} // namespace
