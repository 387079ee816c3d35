/*
 * Turns an access mode into one or two lines of text and shows them in a dialog with a cancel and
 * a settings button. The static lines() makes the choice without any widget, and the constructor
 * puts a selectable label on the dialog for each line it returns. The settings button closes the
 * dialog first and then runs the caller's action.
 */
#include "display/pvt_detail_dialog.h"

#include "l10n/s.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#ifndef GP_CLOUD_PLATFORM_DOMAIN
// A build may define another domain; it must be a string literal, because lines() wraps it in
// QStringLiteral.
#define GP_CLOUD_PLATFORM_DOMAIN "iot.morvane.com"
#endif

namespace {

// Gives an empty text for a record that is no object and for a missing or null member. Other
// values that are not strings come back in their JSON form, so the number 8080 reads "8080".
QString textMember(const Json &record, const char *key)
{
    if (!record.is_object())
        return {};
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

} // namespace

QStringList PvtDetailDialog::lines(const QString &mode, const Json &broker, const QString &lip,
                                   const QString &controlCode)
{
    if (mode == QLatin1String("gateway"))
        return {S::pvtDetailLanIp() + QStringLiteral(": ") + lip + QStringLiteral(":9756"),
                (S::zh() ? QStringLiteral("控制码") : QStringLiteral("Control code")) + QStringLiteral(": ")
                    + controlCode};
    if (mode == QLatin1String("broker")) {
        // The host wins, then the registration address, then "-". A record with an empty host and
        // the reg "r" gives "r".
        QString server = textMember(broker, "host");
        if (server.isEmpty())
            server = textMember(broker, "reg");
        if (server.isEmpty())
            server = QStringLiteral("-");
        return {(S::zh() ? QStringLiteral("服务器") : QStringLiteral("Server")) + QStringLiteral(": ") + server};
    }
    // Modes other than the two above end here, the empty one included.
    return {S::pvtDetailServer() + QStringLiteral(": ") + QStringLiteral(GP_CLOUD_PLATFORM_DOMAIN)};
}

PvtDetailDialog::PvtDetailDialog(const QString &mode, const Json &broker, const QString &lip,
                                 const QString &controlCode, std::function<void()> goSettings, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("pvtDetail"));
    setWindowTitle(S::pvtDetailTitle());
    // Qt deletes the dialog after it closes, so it must be created with new and not be used
    // afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setStyleSheet(QStringLiteral("QDialog { background: rgb(32,32,32); }"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 12);
    column->setSpacing(8);
    auto *title = new QLabel(S::pvtDetailTitle(), this);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    column->addWidget(title);
    int index = 0;
    for (const QString &line : lines(mode, broker, lip, controlCode)) {
        auto *label = new QLabel(line, this);
        // The names count from 0: pvtDetailLine0, then pvtDetailLine1 in gateway mode.
        label->setObjectName(QStringLiteral("pvtDetailLine%1").arg(index++));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(label);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(S::cancel(), this);
    cancel->setObjectName(QStringLiteral("pvtDetailCancel"));
    auto *settings = new QPushButton(S::pvtDetailGoSettings(), this);
    settings->setObjectName(QStringLiteral("pvtDetailSettings"));
    buttons->addWidget(cancel);
    buttons->addWidget(settings);
    column->addSpacing(8);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(settings, &QPushButton::clicked, this, [this, goSettings = std::move(goSettings)] {
        // accept() only schedules the deletion, so the captured goSettings is still there for the
        // call below.
        accept();
        if (goSettings)
            goSettings();
    });
}
