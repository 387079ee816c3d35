// Feeds one input, as a link the system hands to the Console, to the link readers: the query values
// and the remote command. A command that is accepted is always one object with one known key.
#include "core/links/deep_link.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    // As the arguments of a start are read, and as the link itself.
    for (const QUrl &uri : {QUrl(text, QUrl::TolerantMode), QUrl(QStringLiteral("glimmerpane://remote/run?") + text)}) {
        (void)DeepLink::queryValue(uri, QStringLiteral("id"));
        (void)DeepLink::queryValue(uri, QStringLiteral("lip"));
        const std::optional<Json> command = DeepLink::parseRemoteCommand(uri);
        if (command && (!command->is_object() || command->size() != 1))
            std::abort();
    }
    return 0;
}
