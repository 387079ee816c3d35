// One Console per user: the lock, the hand-over of a second start's arguments over the local
// socket, and connections that never finish their message.
#include <QLocalSocket>

#include <thread>

#include "platform/single_instance.h"
#include "qt_test_support.h"

using namespace gp::test;

TEST(SingleInstance, ASecondStartHandsItsArgumentsOverAndIdleConnectionsAreDropped)
{
    TempHome home;
    SingleInstance::idleTimeoutMs = 300;
    SingleInstance::Claim first = SingleInstance::acquire();
    ASSERT_TRUE(first.instance) << first.unavailable.toStdString();
    EXPECT_TRUE(SingleInstance::acquire().heldElsewhere);
    QList<QStringList> received;
    QObject::connect(first.instance.get(), &SingleInstance::secondStart,
                     [&](const QStringList &arguments) { received.append(arguments); });

    // Connections that send nothing, or half a message, do not stay.
    QLocalSocket silent;
    QLocalSocket partial;
    for (QLocalSocket *socket : {&silent, &partial}) {
        socket->connectToServer(SingleInstance::socketPath());
        ASSERT_TRUE(waitUntil([&] { return socket->state() == QLocalSocket::ConnectedState; }));
    }
    partial.write("[\"--a\"");
    EXPECT_TRUE(waitUntil([&] {
        return silent.state() == QLocalSocket::UnconnectedState && partial.state() == QLocalSocket::UnconnectedState;
    })) << "an idle connection was kept";

    // The hand-over blocks the second start, so it runs beside this event loop.
    bool handedOver = false;
    std::thread second([&] { handedOver = SingleInstance::handOver({"glimmerpane://x?y=1", "é"}, 5000); });
    const bool answered = waitUntil([&] { return !received.isEmpty(); });
    second.join();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(handedOver);
    EXPECT_EQ(received, QList<QStringList>({{"glimmerpane://x?y=1", "é"}}));
    SingleInstance::idleTimeoutMs = 5000;
}

TEST(SingleInstance, AMessageThatIsNotAListOfTextsCarriesNoArguments)
{
    struct Case {
        QByteArray message;
        QStringList arguments;
    };
    for (const Case &c : {Case{"[\"a\",\"b\"]\n", {"a", "b"}}, Case{"[1,\"b\",null]", {"", "b", ""}},
                          Case{"{\"a\":1}", {}}, Case{"not json", {}}, Case{"", {}}})
        EXPECT_EQ(SingleInstance::argumentsOf(c.message), c.arguments) << c.message.constData();
}
