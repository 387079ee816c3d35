#include "platform/socket_write.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "qt_test_support.h"

using gp::test::waitUntil;

namespace {

struct Pair {
    QTcpServer server;
    QTcpSocket client;
    QTcpSocket *sender = nullptr;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!waitUntil([this] { return server.hasPendingConnections(); }))
            return false;
        sender = server.nextPendingConnection();
        return waitUntil([this] { return client.state() == QAbstractSocket::ConnectedState; });
    }
};

TEST(SocketWrite, BytesAreOnTheWireWithoutTheSendersLoop)
{
    Pair pair;
    ASSERT_TRUE(pair.open());
    writeNow(pair.sender, "{\"cmd\":\"display\"}\n");
    // Only the receiving socket is waited on: the sender's event loop never runs.
    ASSERT_TRUE(pair.client.waitForReadyRead(2000));
    EXPECT_EQ(pair.client.readAll(), QByteArray("{\"cmd\":\"display\"}\n"));
}

TEST(SocketWrite, WritesKeepTheirOrderBehindAPartlyWrittenOne)
{
    Pair pair;
    ASSERT_TRUE(pair.open());
    // Far above what the kernel takes at once: the rest waits in the socket's own buffer.
    const QByteArray big = QByteArray(16 * 1024 * 1024, 'a') + '\n';
    writeNow(pair.sender, big);
    ASSERT_GT(pair.sender->bytesToWrite(), 0);
    // The receiver takes some, so the kernel has room again while the sender's buffer still holds the rest.
    QByteArray got;
    ASSERT_TRUE(pair.client.waitForReadyRead(2000));
    got += pair.client.readAll();
    writeNow(pair.sender, "b\n");
    writeNow(pair.sender, "c\n");
    const QByteArray expected = big + "b\nc\n";
    EXPECT_TRUE(waitUntil(
        [&] {
            got += pair.client.readAll();
            return got.size() >= expected.size();
        },
        20000));
    EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes, ending " << got.right(6).toStdString();
}

} // namespace
