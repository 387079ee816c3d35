#pragma once
// The device service on the real cloud road: the native device registered at a fake cloud and online
// on a private mosquitto, with an independent observer client on the device's topics.
#include "service_fixture.h"

#include <QDir>

#include "fake_cloud.h"
#include "mosquitto_broker.h"
#include "mosquitto_peer.h"

namespace gp::test {

class CloudRoadFixture : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        previousCwd = QDir::currentPath();
        QDir::setCurrent(home.path());
        ASSERT_TRUE(broker.start()) << broker.error();
        provisioning.point_at(broker.host(), broker.port(), "cl.ab.cd");
        observer = std::make_unique<gptest::MosquittoPeer>("observer");
        ASSERT_TRUE(observer->connect(broker.host(), broker.port(), "observer", "observer-pw"));
        ASSERT_TRUE(observer->subscribe(topic("+", "client"), 1));

        provision(id, cloud.port());

        service->publisher = nullptr; // replies and events take the device's own road
        runTask(service->start(), 20000);
        ASSERT_TRUE(internals.device()) << service->logs().join(u'\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return service->status() == "online"; }, 20000)) << service->status().toStdString();
    }
    void TearDown() override
    {
        service->stop();
        observer.reset();
        ServiceFixture::TearDown();
        QDir::setCurrent(previousCwd);
    }

    std::string topic(const std::string &kind, const std::string &direction) const
    {
        return "thing/" + id.product_key + "/" + id.device_key + "/" + kind + "/" + direction;
    }
    // The first message on the topic carrying that mid.
    std::optional<Json> seen(const std::string &on, const std::string &mid) const
    {
        for (const gptest::ReceivedMessage &m : observer->messages()) {
            if (m.topic != on)
                continue;
            const std::optional<Json> value = parseJson(QByteArray::fromStdString(m.payload));
            if (value && value->is_object() && value->value("mid", "") == mid)
                return value;
        }
        return std::nullopt;
    }
    // The "data" of every reply under that mid, in order of arrival (null for a reply without data).
    std::vector<Json> repliesSeen(const std::string &mid) const
    {
        std::vector<Json> found;
        for (const gptest::ReceivedMessage &m : observer->messages()) {
            const std::optional<Json> value = parseJson(QByteArray::fromStdString(m.payload));
            if (m.topic == topic("order", "client") && value && value->is_object() && value->value("mid", "") == mid)
                found.push_back(value->value("data", Json()));
        }
        return found;
    }
    std::vector<Json> eventsSeen() const
    {
        std::vector<Json> found;
        for (const gptest::ReceivedMessage &m : observer->messages()) {
            const std::optional<Json> value = parseJson(QByteArray::fromStdString(m.payload));
            if (m.topic == topic("event", "client") && value && value->contains("data"))
                found.push_back((*value)["data"]);
        }
        return found;
    }

    gptest::CloudIdentity id;
    gptest::FakeCloud cloud;
    gptest::CloudProvisioning provisioning{cloud, id};
    gptest::MosquittoBroker broker{{{id.product_key + "." + id.device_key + ".ab.cd",
                                     gptest::joined_md5({id.product_secret, id.device_secret, "ab", "cd"})},
                                    {"observer", "observer-pw"}}};
    std::unique_ptr<gptest::MosquittoPeer> observer;
    QString previousCwd;
};

} // namespace gp::test
