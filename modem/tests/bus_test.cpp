#include "main_loop.hpp"
#include "mm_mock.hpp"
#include "modem.hpp"
#include "notify.hpp"
#include "notify_listener.hpp"

#include <gtest/gtest.h>

using namespace modem;
using tamsel::test::iterate_until;
using tamsel::test::MockModem;
using tamsel::test::run;

namespace {

constexpr const char* CALLS = "/org/freedesktop/ModemManager1/Call/";

std::string arg_text(const Variant& args, gsize i) {
    auto boxed = Variant::adopt(g_variant_get_child_value(args.get(), i));
    auto value = Variant::adopt(g_variant_get_variant(boxed.get()));
    if (auto s = string_like(value.get())) return *s;
    return tamsel::GStr(g_variant_print(value.get(), FALSE)).str();
}

GVariant* vardict(std::initializer_list<std::pair<const char*, GVariant*>> items) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    for (auto& [k, v] : items) g_variant_builder_add(&b, "{sv}", k, v);
    return g_variant_builder_end(&b);
}

} // namespace

TEST(Calls, EveryStateMapsAndTerminatedCallsAreDeleted) {
    MockModem mm;
    std::vector<std::string> made;
    for (int state = 0; state <= 8; ++state)
        made.push_back(mm.add_call("10" + std::to_string(state), state, 1));

    auto listed = run(calls());
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> words, numbers;
    for (auto& c : *listed) {
        words.push_back(c.state);
        numbers.push_back(c.number);
        EXPECT_TRUE(c.incoming);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"unknown", "dialing", "alerting", "incoming",
                                               "active", "held", "waiting", "unknown"}));
    EXPECT_EQ(numbers,
              (std::vector<std::string>{"100", "101", "102", "103", "104", "105", "106", "108"}));
    EXPECT_EQ((*listed)[0].path, made[0]);

    auto deleted = mm.method_calls(MockModem::MODEM, "DeleteCall");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(arg_text(deleted[0], 0), made[7]);

    auto again = run(calls());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 8u);
    EXPECT_EQ(mm.method_calls(MockModem::MODEM, "DeleteCall").size(), 1u);
}

TEST(Calls, EveryPropertyShapeReadsAndUnreadableCallsAreLeftOut) {
    MockModem mm;
    struct Case {
        const char* name;
        GVariant* props;
        const char* state;
        const char* number;
        bool incoming;
    } cases[] = {
        {"outgoing",
         vardict({{"State", g_variant_new_int32(4)},
                  {"Direction", g_variant_new_int32(2)},
                  {"Number", g_variant_new_string("555")}}),
         "active", "555", false},
        {"no direction, no number", vardict({{"State", g_variant_new_int32(3)}}), "incoming", "",
         false},
        {"unsigned values",
         vardict({{"State", g_variant_new_uint32(5)},
                  {"Direction", g_variant_new_uint32(1)},
                  {"Number", g_variant_new_string("+4912")}}),
         "held", "+4912", true},
        {"wrong types",
         vardict({{"State", g_variant_new_string("4")},
                  {"Direction", g_variant_new_string("1")},
                  {"Number", g_variant_new_int32(555)}}),
         "unknown", "", false},
        {"unknown direction",
         vardict({{"State", g_variant_new_int32(6)}, {"Direction", g_variant_new_int32(0)}}),
         "waiting", "", false},
    };
    int n = 10;
    for (auto& c : cases) mm.add_object(CALLS + std::to_string(n++), CALL, c.props);
    // Listed calls whose properties cannot be read are left out.
    mm.add_object(CALLS + std::to_string(n++), "org.example.NotACall", vardict({}));
    std::string odd = CALLS + std::to_string(n++);
    mm.add_object(odd, CALL, vardict({{"State", g_variant_new_int32(4)}}));
    mm.add_method(odd, "org.freedesktop.DBus.Properties", "GetAll", "s", "s", "ret = 'State'");
    EXPECT_EQ(run(props(odd, CALL)).error(), "bad properties");

    auto listed = run(calls());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ((*listed)[i].path, CALLS + std::to_string(10 + i));
        EXPECT_EQ((*listed)[i].state, cases[i].state);
        EXPECT_EQ((*listed)[i].number, cases[i].number);
        EXPECT_EQ((*listed)[i].incoming, cases[i].incoming);
    }
}

TEST(Calls, WithoutAModemEveryOperationSaysNoModem) {
    MockModem mm(false);
    EXPECT_EQ(run(modem::modem()).error(), "no modem");
    EXPECT_EQ(run(calls()).error(), "no modem");
    EXPECT_EQ(run(dial("555")).error(), "no modem");
}

TEST(Calls, ErrorsOfModemManagerArePassedOn) {
    MockModem mm;
    auto r = run(hangup("/org/freedesktop/ModemManager1/Call/99"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("UnknownMethod"), std::string::npos) << r.error();
}

TEST(Dial, CreatesThenStartsTheCall) {
    MockModem mm;
    ASSERT_TRUE(run(dial("+49 555")));
    auto created = mm.method_calls(MockModem::MODEM, "CreateCall");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(arg_text(created[0], 0), "{'number': <'+49 555'>}");
    std::string path = std::string(CALLS) + "1";
    EXPECT_EQ(mm.method_calls(path, "Start").size(), 1u);
    auto listed = run(calls());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0], (Call{path, "dialing", "+49 555", false}));
}

TEST(Dial, ReplyWithoutPathIsNoCall) {
    MockModem mm;
    std::string existing = mm.add_call("555", 3, 1);
    // The path is there, but not as the first element.
    mm.add_method(MockModem::MODEM, VOICE, "CreateCall", "a{sv}", "io",
                  "ret = (dbus.Int32(1), dbus.ObjectPath('" + existing + "'))");
    EXPECT_EQ(run(dial("555")).error(), "no call");
    EXPECT_TRUE(mm.method_calls(existing, "Start").empty());
}

TEST(Dial, StartErrorIsTheResult) {
    MockModem mm;
    mm.add_method(MockModem::MODEM, VOICE, "CreateCall", "a{sv}", "o",
                  "ret = dbus.ObjectPath('/org/freedesktop/ModemManager1/Call/77')");
    auto r = run(dial("555"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("UnknownMethod"), std::string::npos) << r.error();
}

TEST(Calls, AnswerHangupAndDtmfGoToTheCall) {
    MockModem mm;
    std::string path = mm.add_call("555", 3, 1);
    ASSERT_TRUE(run(answer(path)));
    ASSERT_TRUE(run(dtmf(path, "5#")));
    ASSERT_TRUE(run(hangup(path)));
    EXPECT_EQ(mm.method_calls(path, "Accept").size(), 1u);
    auto tones = mm.method_calls(path, "SendDtmf");
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(arg_text(tones[0], 0), "5#");
    EXPECT_EQ(mm.method_calls(path, "Hangup").size(), 1u);
    // None of them looks the modem up.
    EXPECT_TRUE(mm.method_calls(MockModem::ROOT, "GetManagedObjects").empty());
}

TEST(Watch, OnlyCallChangesFireTheCallback) {
    MockModem mm;
    int fired = 0;
    watch_calls([&fired] { ++fired; });
    std::string path = mm.add_call("555", 3, 1); // CallAdded
    ASSERT_TRUE(iterate_until([&] { return fired == 1; }));

    // Ignored: property changes, SMS signals, a foreign sender, unrelated members.
    auto empty = [] { return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); };
    mm.emit(MockModem::MODEM, "org.freedesktop.ModemManager1.Modem", "StateChanged", "", empty());
    mm.emit(MockModem::MODEM, VOICE, "CallStateChanged", "", empty());
    mm.emit(MockModem::MODEM, MESSAGING, "Added", "", empty());
    mm.set_state(path, 4); // PropertiesChanged then StateChanged
    ASSERT_TRUE(iterate_until([&] { return fired == 2; }));
    auto other = tamsel::Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    ASSERT_TRUE(other);
    g_dbus_connection_emit_signal(other.get(), nullptr, MockModem::MODEM, VOICE, "CallAdded",
                                  g_variant_new("(o)", path.c_str()), nullptr);
    g_dbus_connection_flush_sync(other.get(), nullptr, nullptr);
    mm.remove_call(path); // CallDeleted
    ASSERT_TRUE(iterate_until([&] { return fired >= 3; }));
    // Let anything still queued arrive before counting.
    iterate_until([] { return false; }, 300);
    EXPECT_EQ(fired, 3);
}

TEST(Notify, PostSendsExactlyTheNotifyCall) {
    tamsel::test::NotifyListener server;
    notify::post("org.tamsel.Phone", "Phone", "Missed call", "Unknown");
    notify::post("org.tamsel.Messages", "Messages", "555", "");
    ASSERT_TRUE(iterate_until([&] { return server.notes.size() == 2; }));
    EXPECT_STREQ(g_variant_get_type_string(server.notes[0].get()), "(susssasa{sv}i)");
    EXPECT_EQ(server.text(0), "('Phone', 0, '', 'Missed call', 'Unknown', [], {'desktop-entry': "
                              "<'org.tamsel.Phone'>}, -1)");
    EXPECT_EQ(server.text(1),
              "('Messages', 0, '', '555', '', [], {'desktop-entry': <'org.tamsel.Messages'>}, -1)");
}
