#include "airplane.hpp"
#include "bluetooth.hpp"
#include "list.hpp"
#include "mobile.hpp"
#include "search.hpp"
#include "settings_tools.hpp"
#include "shell.hpp"
#include "user_card.hpp"
#include "wifi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace settings;
namespace t = settings::test;

TEST(Output, ReturnsStdoutOfASuccessfulRunOnly) {
    t::tool("ok", "out\n");
    t::tool("bad", "partial\n", 2);
    t::tool_script("killed", "echo before; kill -9 $$");
    t::tool_script("noisy", "echo err >&2; printf 'a\\377b'");
    EXPECT_EQ(output("ok", {"x", "two words"}), "out\n");
    EXPECT_EQ(t::tool_calls("ok").back(), (std::vector<std::string>{"x", "two words"}));
    EXPECT_EQ(output("bad", {}), std::nullopt);
    EXPECT_EQ(output("killed", {}), std::nullopt);
    EXPECT_EQ(output("no-such-program-here", {}), std::nullopt);
    // Standard error is dropped and bad bytes become U+FFFD.
    EXPECT_EQ(output("noisy", {}), "a\xEF\xBF\xBD"
                                   "b");
}

TEST(Output, StandardInputIsEmptyOrTheGivenText) {
    t::tool_script("echoer", "cat");
    EXPECT_EQ(output("echoer", {}), "");
    EXPECT_EQ(output("echoer", {}, "secret\n"), "secret\n");
    // A program that never reads its input must not take us down with a
    // broken pipe; whatever it answered, the next run works.
    t::tool("deaf", "done");
    (void)output("deaf", {}, std::string(1 << 20, 'x'));
    EXPECT_EQ(output("echoer", {}, "again"), "again");
}

namespace {

// Whether a process is gone: no such process, or only its zombie is left.
bool gone(pid_t pid) {
    std::string stat = t::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

} // namespace

TEST(Run, AFailureSaysWhy) {
    t::tool_script("grumpy", "echo 'Error: Secrets were required.' >&2; exit 4");
    t::tool("silent", "", 3);
    // bluetoothctl's own answer to "power on" while rfkill blocks the controller.
    t::tool("blocked", "Failed to set power on: org.bluez.Error.Blocked\n\n", 1);
    EXPECT_EQ(run("grumpy", {}), std::unexpected(std::string("Error: Secrets were required.")));
    EXPECT_EQ(run("blocked", {}),
              std::unexpected(std::string("Failed to set power on: org.bluez.Error.Blocked")));
    EXPECT_EQ(run("silent", {}), std::unexpected(std::string("exit status 3")));
    EXPECT_FALSE(run("no-such-program-here", {}).error().empty());
}

TEST(Run, AProgramThatNeverAnswersIsKilledWithWhatItStarted) {
    auto pids = t::temp_dir("hang") / "pid";
    // The answer would come from a child that keeps the output pipe open.
    t::tool_script("hang", "sleep 1000 & echo $! > " + t::sh_quote(pids.string()) + "; wait");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("hang", {"show"}, {}, std::chrono::milliseconds(300)),
              std::unexpected(std::string("no answer within 0.3 s")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    pid_t child = std::atoi(t::read_file(pids).c_str());
    ASSERT_GT(child, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gone(child) && std::chrono::steady_clock::now() < end) g_usleep(10000);
    EXPECT_TRUE(gone(child));
    // The same bound holds for the plain runner, which reads as a failure.
    t::tool_script("hang", "exec sleep 1000");
    EXPECT_EQ(output("hang", {}), std::nullopt);
}

TEST(Wifi, FieldsUnescapeColonsAndBackslashes) {
    struct Case {
        std::string line;
        std::vector<std::string> want;
    } cases[] = {
        {"", {""}},
        {"a:b::c", {"a", "b", "", "c"}},
        {"Net\\:A:70", {"Net:A", "70"}},
        {"back\\\\slash:x", {"back\\slash", "x"}},
        {"trailing\\", {"trailing"}},
        {":", {"", ""}},
    };
    for (auto& c : cases) EXPECT_EQ(wifi::fields(c.line), c.want) << c.line;
}

TEST(Wifi, ScanKeepsValidLinesSortedAndOncePerName) {
    std::string scan = ":Net\\:A:70:WPA2\n"
                       ":::90:WPA2\n" // hidden network
                       ":Short:50\n"  // three fields
                       ":Open:30:--\r\n"
                       ":Blank:20:\n"
                       ":Weird:strong:WPA1 WPA2\n"
                       ":Twice:80:WPA2\n"
                       "*:Twice:40:WPA2\n"
                       ":Dup:40:\n"
                       ":Dup:80:\n"
                       ":Plus:+55:\n";
    std::vector<wifi::Network> want = {
        {"Twice", 40, true, true},  {"Dup", 80, false, false},  {"Net:A", 70, true, false},
        {"Plus", 55, false, false}, {"Open", 30, false, false}, {"Blank", 20, false, false},
        {"Weird", 0, true, false},
    };
    EXPECT_EQ(wifi::parse_networks(scan), want);
    EXPECT_TRUE(wifi::parse_networks("").empty());
}

TEST(Wifi, SignalIcons) {
    struct Case {
        std::uint32_t signal;
        std::string icon;
    } cases[] = {
        {0, "weak"},  {25, "weak"}, {26, "ok"},        {50, "ok"},
        {51, "good"}, {75, "good"}, {76, "excellent"}, {100, "excellent"},
    };
    for (auto& c : cases)
        EXPECT_EQ(wifi::signal_icon(c.signal), "network-wireless-signal-" + c.icon + "-symbolic")
            << c.signal;
}

TEST(Wifi, SummaryNamesTheWirelessConnection) {
    std::string active = "Wired:802-3-ethernet\nMy\\:Net:802-11-wireless\nOther:802-11-wireless\n";
    EXPECT_EQ(wifi::summary_from(true, active), "My:Net");
    EXPECT_EQ(wifi::summary_from(false, active), "Off");
    EXPECT_EQ(wifi::summary_from(true, "Wired:802-3-ethernet\n"), "Not Connected");
    EXPECT_EQ(wifi::summary_from(true, std::nullopt), "Not Connected");
}

TEST(Wifi, SummaryThroughNmcli) {
    t::fixture_tool("nmcli");
    t::answer("nmcli", {"-t", "-f", "NAME,TYPE", "connection", "show", "--active"},
              "Home:802-11-wireless\n");
    EXPECT_EQ(wifi::summary(), "Off"); // radio state unreadable
    t::answer("nmcli", {"radio", "wifi"}, "disabled\n");
    EXPECT_EQ(wifi::summary(), "Off");
    t::answer("nmcli", {"radio", "wifi"}, " enabled\n");
    EXPECT_EQ(wifi::summary(), "Home");
}

TEST(Bluetooth, PoweredLineDecidesTheState) {
    using S = bluetooth::State;
    struct Case {
        std::optional<std::string> show;
        S want;
    } cases[] = {
        {"Controller 00:11\n\tPowered: yes\r\n", S::On},
        {"Controller 00:11\n\tPowered: no\n", S::Off},
        {"\tPowered:yes \n\tPowered: no\n", S::On},
        {"\tPowered: maybe\n", S::Off},
        {"Controller 00:11\n\tName: x\n", S::NoAdapter},
        {"", S::NoAdapter},
        {std::nullopt, S::NoAdapter},
    };
    for (auto& c : cases)
        EXPECT_EQ(bluetooth::state_from(c.show), c.want) << c.show.value_or("(failed)");
}

TEST(Bluetooth, PairedDeviceLines) {
    std::string listing = "Device AA:BB:CC:DD:EE:FF My Headset\n"
                          "Device 11:22:33:44:55:66\n"
                          "Device\n"
                          "Controller 00:00:00:00:00:00 hci0\n"
                          "Devices AA:AA x\n"
                          " Device CC:CC y\n"
                          "Device DD:DD  two  spaces\n";
    std::vector<bluetooth::Device> want = {
        {"AA:BB:CC:DD:EE:FF", "My Headset"},
        {"11:22:33:44:55:66", ""},
        {"DD:DD", " two  spaces"},
    };
    EXPECT_EQ(bluetooth::parse_paired(listing), want);
}

TEST(Mobile, OnlyAGsmLineMeansACellularDevice) {
    t::fixture_tool("nmcli");
    std::vector<std::string> devices = {"-t", "-f", "TYPE", "device"};
    EXPECT_FALSE(mobile::available()); // nmcli fails
    t::answer("nmcli", devices, "wifi\ngsm\nloopback\n");
    EXPECT_TRUE(mobile::available());
    t::answer("nmcli", devices, "wifi\ngsm-modem\n");
    EXPECT_FALSE(mobile::available());
}

TEST(Airplane, OnOnlyWhenNoSoftwareSwitchIsEnabled) {
    struct Case {
        std::optional<std::string> terse;
        bool on;
    } cases[] = {
        {"disabled:disabled\n", true},
        {"disabled:missing\n", true},
        {"enabled:disabled\n", false},
        {"disabled:enabled\n", false},
        {"", true},
        {std::nullopt, false}, // a failing command reads as off
    };
    for (auto& c : cases)
        EXPECT_EQ(list::airplane_from(c.terse), c.on) << c.terse.value_or("(failed)");
}

TEST(Airplane, HardwareColumnsOfARealNmcliDoNotCount) {
    // NetworkManager 1.52 after "nmcli radio all off": the hardware switches
    // (WIFI-HW, WWAN-HW) stay enabled.
    t::fixture_tool("nmcli");
    t::answer("nmcli", {"radio", "all"},
              "WIFI-HW  WIFI      WWAN-HW  WWAN     \n"
              "enabled  disabled  missing  disabled \n");
    t::answer("nmcli", list::airplane_args, "disabled:disabled\n");
    EXPECT_TRUE(list::airplane());
    t::answer("nmcli", list::airplane_args, "enabled:disabled\n");
    EXPECT_FALSE(list::airplane());
    t::fail("nmcli", list::airplane_args);
    EXPECT_FALSE(list::airplane());
}

TEST(UserCard, DisplayName) {
    std::string owner = "root:x:0:0:root:/root:/bin/sh\n"
                        "user1:x:1000:1000:Example Owner,Room 1,,:/home/user1:/bin/sh\n"
                        "blank:x:1001:1001:  ,Room:/home/blank:/bin/sh\n"
                        "short:x:1002\n"
                        "short:x:1002:1002:Later Line:/:/bin/sh\n"
                        "spaced:x:1003:1003: Padded Name :/:/bin/sh\n"
                        "user1:x:1000:1000:Second Match:/:/bin/sh\n";
    struct Case {
        std::optional<std::string> user;
        std::string passwd;
        std::string want;
    } cases[] = {
        {"user1", owner, "Example Owner"},
        {"user1", "user1:x:1000:1000::/home/user1:/bin/sh\n", "User1"},
        {"blank", owner, "Blank"},
        {"short", owner, "Short"},          // the first match decides
        {"spaced", owner, " Padded Name "}, // used unchanged
        {"nobody", owner, "Nobody"},
        {"ßtraße", "", "SStraße"}, // upper-casing may grow
        {"émile", "", "Émile"},
        {std::nullopt, owner, "User"},
        {"", "", "User"},
    };
    for (auto& c : cases)
        EXPECT_EQ(list::display_name(c.user, c.passwd), c.want) << c.user.value_or("(unset)");
}

TEST(Search, MatchesEveryWordAnywhereInTitleAndKeywords) {
    std::vector<std::string> all;
    std::vector<std::pair<std::string, std::string>> texts;
    for (auto& group : list::sections(Paths{}))
        for (auto& s : group) {
            texts.emplace_back(s.title, list::search_text(s));
            all.push_back(s.title);
        }
    ASSERT_EQ(texts[1].second, "wi-fi wireless network internet wlan");
    struct Case {
        std::string typed;
        std::vector<std::string> want;
    } cases[] = {
        {"wifi", {}},
        {"wi-fi", {"Wi-Fi"}},
        {"WLAN ", {"Wi-Fi"}},
        {"BLUE", {"Bluetooth"}},
        {"device", {"Bluetooth", "General"}},
        {"dark screen", {"Display & Brightness"}},
        {"screen volume", {}},
        {"  \t ", all},
        {"", all},
    };
    for (auto& c : cases) {
        std::vector<std::string> got;
        for (auto& [title, text] : texts)
            if (list::matches(text, list::query(c.typed))) got.push_back(title);
        EXPECT_EQ(got, c.want) << "'" << c.typed << "'";
    }
}
