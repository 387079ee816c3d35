#pragma once
// What the remote-control application shows: the screen list or one screen's detail, and the states
// of the detail's two channels. The window owns one; the remote shell writes it, the title bar reads it.
#include <QObject>
#include <QString>

class RemoteUiState : public QObject {
    Q_OBJECT
public:
    explicit RemoteUiState(QObject *parent = nullptr) : QObject(parent) {}

    QString page = QStringLiteral("list");
    QString id;
    QString name;
    QString cloudText;
    QString cloudColor = QStringLiteral("#888888");
    QString lanText;
    QString lanColor = QStringLiteral("#888888");

    // Each tells its listeners only when a value changed.
    void update(const QString &page, const QString &id, const QString &name);
    void updateChan(const QString &cloudText, const QString &cloudColor, const QString &lanText,
                    const QString &lanColor);
    bool isDetail() const { return page == QLatin1String("detail"); }

Q_SIGNALS:
    void changed();
};
