#include "main_loop.hpp"
#include "modem.hpp"
#include "notify.hpp"
#include "sms.hpp"

#include <gtest/gtest.h>

using namespace modem;

namespace {

Props make_props(std::initializer_list<std::pair<const char*, GVariant*>> items) {
    Props p;
    for (auto& [name, value] : items) p.insert_or_assign(name, Variant::adopt(value));
    return p;
}

Variant reply_of(GVariant* first_element) {
    return Variant::adopt(g_variant_new_tuple(&first_element, 1));
}

} // namespace

TEST(Props, IntReadsOnlyInt32AndUint32) {
    Props p = make_props({{"neg", g_variant_new_int32(-5)},
                          {"big", g_variant_new_uint32(4000000000u)},
                          {"i64", g_variant_new_int64(9)},
                          {"str", g_variant_new_string("4")},
                          {"byte", g_variant_new_byte(4)}});
    EXPECT_EQ(int_(p, "neg"), -5);
    EXPECT_EQ(int_(p, "big"), 4000000000);
    EXPECT_EQ(int_(p, "i64"), 0);
    EXPECT_EQ(int_(p, "str"), 0);
    EXPECT_EQ(int_(p, "byte"), 0);
    EXPECT_EQ(int_(p, "missing"), 0);
}

TEST(Props, StringReadsStringLikeValuesOnly) {
    Props p = make_props({{"s", g_variant_new_string("555")},
                          {"o", g_variant_new_object_path("/a/b")},
                          {"g", g_variant_new_signature("a{sv}")},
                          {"i", g_variant_new_int32(555)},
                          {"v", g_variant_new_variant(g_variant_new_string("boxed"))}});
    EXPECT_EQ(string(p, "s"), "555");
    EXPECT_EQ(string(p, "o"), "/a/b");
    EXPECT_EQ(string(p, "g"), "a{sv}");
    EXPECT_EQ(string(p, "i"), "");
    EXPECT_EQ(string(p, "v"), "");
    EXPECT_EQ(string(p, "missing"), "");
}

TEST(Reply, PathsKeepsStringLikeElementsInOrder) {
    const gchar* items[] = {"/c/1", "/c/2"};
    EXPECT_EQ(paths(reply_of(g_variant_new_objv(items, 2))),
              (std::vector<std::string>{"/c/1", "/c/2"}));

    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&b, "v", g_variant_new_string("x"));
    EXPECT_TRUE(paths(reply_of(g_variant_builder_end(&b))).empty())
        << "boxed elements are not string-like";

    EXPECT_TRUE(paths(reply_of(g_variant_new_string("/not/an/array"))).empty());
    EXPECT_TRUE(paths(Variant::adopt(g_variant_new_tuple(nullptr, 0))).empty());
    EXPECT_TRUE(paths(Variant()).empty());
}

TEST(Reply, PathVariantFallsBackToRoot) {
    struct Case {
        const char* text;
        const char* path;
    } cases[] = {{"/org/freedesktop/ModemManager1/Call/1", "/org/freedesktop/ModemManager1/Call/1"},
                 {"/", "/"},
                 {"", "/"},
                 {"relative/path", "/"},
                 {"/trailing/", "/"},
                 {"/bad-char", "/"}};
    for (auto& c : cases) {
        Variant v = path_variant(c.text);
        ASSERT_TRUE(g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH));
        EXPECT_STREQ(g_variant_get_string(v.get(), nullptr), c.path) << c.text;
    }
}

TEST(Calls, StateNumbersReadAsWordsAndOthersAsUnknown) {
    const char* words[] = {"unknown", "dialing", "alerting", "incoming",
                           "active",  "held",    "waiting"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(state_word(i), words[i]) << i;
    EXPECT_EQ(state_word(8), "unknown");
    EXPECT_EQ(state_word(-1), "unknown");
}

// Without buses nothing is sent and nothing breaks; the failed connection is
// remembered and not tried again.
TEST(Calls, SignalsThatChangeTheListing) {
    constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
    auto changed = [](const char* iface, const char* name) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", name, g_variant_new_string("+15551234"));
        return Variant::adopt(g_variant_new("(sa{sv}as)", iface, &props, nullptr));
    };
    struct Case {
        const char* iface;
        const char* member;
        Variant parameters;
        bool changes;
    } cases[] = {
        {VOICE, "CallAdded", {}, true},
        {VOICE, "CallDeleted", {}, true},
        {CALL, "StateChanged", {}, true},
        {VOICE, "CallStateChanged", {}, false},
        {MESSAGING, "Added", {}, false},
        // The caller's number set after the call was made
        {PROPERTIES, "PropertiesChanged", changed(CALL, "Number"), true},
        {PROPERTIES, "PropertiesChanged", changed(CALL, "State"), false},
        {PROPERTIES, "PropertiesChanged", changed(SMS, "Number"), false},
        {PROPERTIES, "PropertiesChanged", {}, false},
        {PROPERTIES, "PropertiesChanged", Variant::adopt(g_variant_new("(s)", CALL)), false},
    };
    for (auto& c : cases)
        EXPECT_EQ(changes_calls(c.iface, c.member, c.parameters.get()), c.changes)
            << c.iface << " " << c.member << (c.parameters ? " with parameters" : "");
}

TEST(Sms, StateChangesThatReachEnabled) {
    auto state = [](gint32 old_state, gint32 new_state) {
        return Variant::adopt(g_variant_new("(iiu)", old_state, new_state, 1u));
    };
    struct Case {
        Variant parameters;
        bool reaches;
    } cases[] = {
        {state(5, 6), true}, // enabling to enabled: List answers from now on
        {state(3, 8), true},
        {state(-1, 11), true},
        {state(3, 5), false},
        // Searching and registered again: nothing new to list
        {state(8, 7), false},
        {state(7, 8), false},
        {state(6, 3), false},
        {{}, false},
        {Variant::adopt(g_variant_new("(ii)", 5, 6)), false},
        {Variant::adopt(g_variant_new("(uuu)", 5u, 6u, 1u)), false},
    };
    for (auto& c : cases) {
        tamsel::GStr text(c.parameters ? g_variant_print(c.parameters.get(), TRUE) : nullptr);
        EXPECT_EQ(reaches_enabled(c.parameters.get()), c.reaches) << text.str();
    }
}

TEST(NoBus, OperationsFailWithNoSystemBus) {
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tamsel-test-bus", TRUE);
    EXPECT_EQ(bus(), nullptr);
    EXPECT_EQ(tamsel::test::run(calls()).error(), "no system bus");
    EXPECT_EQ(tamsel::test::run(dial("555")).error(), "no system bus");
    EXPECT_EQ(tamsel::test::run(modem::modem()).error(), "no system bus");
    EXPECT_EQ(tamsel::test::run(answer("/c/1")).error(), "no system bus");
    int fired = 0;
    watch_calls([&fired] { ++fired; });
    EXPECT_EQ(fired, 0);
}

TEST(NoBus, PostWithoutSessionBusDoesNothing) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tamsel-test-bus", TRUE);
    notify::post("org.tamsel.Phone", "Phone", "Missed call", "555");
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}
