// Topic forms, credentials and placeholder expansion of the broker choice.
#include "connection/broker_choice.h"
#include "core/md5.h"

#include <gtest/gtest.h>

using namespace mv;

TEST(Topics, EveryBrokerForm)
{
    // A default BrokerSettings is not active, so device_topic falls back to the platform form
    // thing/P/D built from the product and device keys.
    BrokerSettings cloud;
    BrokerSettings hub;
    // The hub form is tested with both flags set; active alone, as in priv below, selects one of
    // the private forms.
    hub.active = hub.hub = true;
    hub.client = "cid";
    auto priv = [](std::string form) {
        BrokerSettings b;
        b.active = true;
        b.topic = std::move(form);
        b.client = "cid";
        b.key = "ukey";
        return b;
    };
    struct Case {
        const char *name;
        BrokerSettings broker;
        int32_t kind;
        const char *direction;
        const char *topic;
    };
    // Kinds 0 and 9 have no name, so the platform form drops the whole segment instead of leaving
    // an empty one: thing/P/D/client. In the hub form, kind 0 picks the device-bound wildcard,
    // while kind 9 leaves nothing after "sys_topic=". The words "key" and "client" match only in
    // lower case.
    const Case cases[] = {
        {"platform order in", cloud, 1, "server", "thing/P/D/order/server"},
        {"platform event out", cloud, 2, "client", "thing/P/D/event/client"},
        {"platform kind 0", cloud, 0, "server", "thing/P/D/server"},
        {"platform kind 9", cloud, 9, "client", "thing/P/D/client"},
        {"hub event", hub, 2, "client", "devices/cid/messages/events/sys_topic=event"},
        {"hub ignores direction", hub, 2, "server", "devices/cid/messages/events/sys_topic=event"},
        {"hub device-bound", hub, 0, "server", "devices/cid/messages/devicebound/#"},
        {"hub kind 9", hub, 9, "server", "devices/cid/messages/events/sys_topic="},
        {"private key form", priv("key"), 4, "server", "thing/P/ukey/config/server"},
        {"private client form", priv("client"), 4, "server", "thing/P/cid/config/server"},
        {"private empty form uses key", priv(""), 1, "server", "thing/P/ukey/order/server"},
        {"Key is a prefix", priv("Key"), 1, "server", "Key/order/server"},
        {"CLIENT is a prefix", priv("CLIENT"), 1, "server", "CLIENT/order/server"},
        {"custom prefix", priv("site/a"), 2, "client", "site/a/event/client"},
        {"custom prefix kind 0", priv("site/a"), 0, "server", "site/a/server"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(device_topic(c.broker, "P", "D", c.kind, c.direction), c.topic) << c.name;
    EXPECT_EQ(sys_topic_name(8), "debug");
    EXPECT_EQ(sys_topic_name(-1), "");
}

TEST(Credentials, ClientIdParts)
{
    struct Case {
        const char *client_id;
        const char *tail; // "." F2 "." F3
    };
    // A missing part counts as empty, so "abc" and "a.." give the same tail. The split stops at
    // the third part, which keeps any further dots: "a.b.c.d" has F2 "b" and F3 "c.d".
    const Case cases[] = {{"abc", ".."}, {"a.b", ".b."}, {"a.b.c", ".b.c"}, {"a.b.c.d", ".b.c.d"}, {"a..", ".."}};
    for (const auto &c : cases) {
        auto cr = mqtt_credentials("pk", "ps", "dk", "ds", c.client_id);
        EXPECT_EQ(cr.client_id, c.client_id);
        // For "a.b" the username is "pk.dk.b." and the password is the MD5 of "ps.ds.b.", so both
        // keep two dots after the keys or secrets.
        EXPECT_EQ(cr.username, std::string("pk.dk") + c.tail) << c.client_id;
        EXPECT_EQ(cr.password, md5_hex(std::string("ps.ds") + c.tail)) << c.client_id;
        EXPECT_EQ(cr.password.size(), 32u);
    }
}

TEST(Placeholders, DeviceThenProduct)
{
    EXPECT_EQ(expand_placeholders("dev-{device}-{device}", "42", "pk"), "dev-42-42");
    EXPECT_EQ(expand_placeholders("{product}/{device}", "42", "pk"), "pk/42");
    // A "{device}" that the product key brings in stays as it is.
    EXPECT_EQ(expand_placeholders("{product}", "42", "x{device}"), "x{device}");
    // Each "a" of the input is doubled once, three to six. Scanning the inserted text again would
    // find a new "a" each time and never end.
    EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa") << "a replacement is never scanned again";
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}
