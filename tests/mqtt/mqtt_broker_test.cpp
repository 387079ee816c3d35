// Our MQTT client against a private mosquitto, observed by an independent libmosquitto client.
#include "connection/broker_choice.h"
#include "connection/mqtt_client.h"

#include "client_events.h"
#include "mosquitto_broker.h"
#include "mosquitto_peer.h"
#include "loopback_server.h"
#include "tcp_proxy.h"

#include <atomic>
#include <mutex>

#include <signal.h>

#include <gtest/gtest.h>

using namespace mv;
using namespace gptest;

namespace {

const MqttTimings kFast{2000, 2000, 2000, 2000, 50, 500};

class MqttBroker : public ::testing::Test {
protected:
    // The device's credentials come from the same derivation the device uses; the broker's password
    // file is made from them, so a successful connect proves both the derivation and our CONNECT bytes.
    MqttCredentials creds = mqtt_credentials("pk1", "psecret", "dk1", "dsecret", "cid.part2.part3.more");
    BrokerSettings cloud; // the platform form
    MosquittoBroker broker{{{creds.username, creds.password}, {"observer", "observer-pw"}}};
    MosquittoPeer observer{"observer"};
    std::string order_in = device_topic(cloud, "pk1", "dk1", kSysTopicOrder, "server");
    std::string event_out = device_topic(cloud, "pk1", "dk1", kSysTopicEvent, "client");

    ClientEvents events;

    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_TRUE(observer.connect(broker.host(), broker.port(), "observer", "observer-pw"));
    }

    bool connect(MqttClient &c, uint16_t port, const std::string &password, uint16_t keepalive = 60)
    {
        return c.connect(broker.host(), port, creds.client_id, creds.username, password, event_out,
                         R"({"online":false})", keepalive);
    }
};

} // namespace

TEST_F(MqttBroker, DerivedCredentialsConnectAndAWrongPasswordIsRefused)
{
    EXPECT_EQ(creds.username, "pk1.dk1.part2.part3.more");
    MqttClient wrong(kFast);
    EXPECT_FALSE(connect(wrong, broker.port(), creds.password + "x"));
    EXPECT_FALSE(wrong.is_connected());
    MqttClient client(kFast);
    ASSERT_TRUE(connect(client, broker.port(), creds.password)) << broker.log();
    EXPECT_TRUE(client.is_connected());
}

TEST_F(MqttBroker, RoundTripsAtQos0AndQos1)
{
    MqttClient client(kFast);
    events.attach(client);
    ASSERT_TRUE(connect(client, broker.port(), creds.password));
    ASSERT_TRUE(client.subscribe({order_in, device_topic(cloud, "pk1", "dk1", kSysTopicConfig, "server")}));
    ASSERT_TRUE(observer.subscribe(event_out, 1));

    // Out: our QoS 0 PUBLISH reaches the observer intact.
    const std::string payload = R"({"mid":"a1","data":{"x":"é"},"ts":1})";
    ASSERT_TRUE(client.publish(event_out, payload));
    ASSERT_TRUE(observer.wait_messages(1));
    EXPECT_EQ(observer.messages()[0].payload, payload);
    EXPECT_EQ(observer.messages()[0].topic, event_out);

    // In: the broker forwards QoS 0 and QoS 1 (granted by our QoS 1 subscription, which we acknowledge).
    ASSERT_TRUE(observer.publish(order_in, "zero", 0));
    ASSERT_TRUE(observer.publish(order_in, std::string(70000, 'q'), 1));
    ASSERT_TRUE(wait_until([&] { return events.count() == 2; }));
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.messages[0], std::make_pair(order_in, std::string("zero")));
    EXPECT_EQ(events.messages[1].second.size(), 70000u);
    EXPECT_EQ(events.lost.load(), 0);
}

TEST_F(MqttBroker, WillAppearsWhenTheConnectionIsCutAndNotOnAGoodbye)
{
    ASSERT_TRUE(observer.subscribe(event_out, 0));
    TcpProxy proxy(broker.port());
    {
        MqttClient client(kFast);
        events.attach(client);
        ASSERT_TRUE(connect(client, proxy.port(), creds.password));
        proxy.cut();
        ASSERT_TRUE(observer.wait_messages(1)) << "no will after the cut";
        EXPECT_EQ(observer.messages()[0].payload, R"({"online":false})");
        ASSERT_TRUE(wait_until([&] { return events.lost.load() == 1; })) << "the loss was not reported";
        EXPECT_FALSE(client.is_connected());
    }
    {
        MqttClient client(kFast);
        ASSERT_TRUE(connect(client, broker.port(), creds.password));
        client.disconnect();
        // A marker sent after the goodbye arrives with nothing before it.
        ASSERT_TRUE(observer.publish(event_out, "marker", 1));
        ASSERT_TRUE(observer.wait_messages(2));
        EXPECT_EQ(observer.messages()[1].payload, "marker");
    }
}

TEST_F(MqttBroker, KeepaliveHoldsAnIdleConnection)
{
    MqttClient client(kFast);
    events.attach(client);
    ASSERT_TRUE(connect(client, broker.port(), creds.password, 1));
    ASSERT_TRUE(client.subscribe({order_in}));
    // Two keep-alive periods without traffic of ours; the broker drops a silent client after 1.5 periods.
    EXPECT_FALSE(wait_until([&] { return events.lost.load() > 0; }, 2600));
    EXPECT_TRUE(client.is_connected());
    ASSERT_TRUE(observer.publish(order_in, "still here", 1));
    EXPECT_TRUE(wait_until([&] { return events.count() == 1; }));
}

TEST_F(MqttBroker, AHungBrokerIsALossWhileWeKeepPublishing)
{
    MqttClient client(kFast);
    events.attach(client);
    ASSERT_TRUE(connect(client, broker.port(), creds.password, 1));
    ASSERT_TRUE(client.subscribe({order_in}));
    ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
    // Our publishes still land in the kernel's buffers: only the broker's silence can tell.
    int polls = 0;
    const bool lost = wait_until(
        [&] {
            if (++polls % 50 == 0) // every 100 ms or so, more often than the keep-alive
                client.publish(event_out, "tick");
            return events.lost.load() == 1;
        },
        8000);
    ::kill(broker.pid(), SIGCONT);
    EXPECT_TRUE(lost) << "a broker silent for far more than 1.5 keep-alive periods still counts as there";
    EXPECT_FALSE(client.is_connected());
}

TEST_F(MqttBroker, BrokerGoingAwayIsALoss)
{
    MqttClient client(kFast);
    events.attach(client);
    ASSERT_TRUE(connect(client, broker.port(), creds.password));
    broker.kill();
    ASSERT_TRUE(wait_until([&] { return events.lost.load() == 1; }));
    EXPECT_FALSE(client.publish(event_out, "x"));
    ASSERT_TRUE(broker.start()) << broker.error();
    ASSERT_TRUE(connect(client, broker.port(), creds.password)) << "reconnect on the same port";
    EXPECT_TRUE(client.is_connected());
}
