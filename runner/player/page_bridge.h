#pragma once
// What a page may call on its renderer (window.GP): reports and custom events for the Console,
// dropped media, and the wish to see the console window.
#include <QObject>
#include <QVariant>

class PageBridge : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The script that gives every document window.GP and window.glimmerPane.
    static QString bootstrapScript(const QString &lang, const QByteArray &varsJson, const QByteArray &envJson);

    Q_INVOKABLE void report(const QVariant &id, const QVariant &data) { emit reported(id, data); }
    Q_INVOKABLE void custom(const QVariant &data) { emit customEvent(data); }
    Q_INVOKABLE void cacheDelete(const QVariant &resources) { emit cacheDeleted(resources); }
    Q_INVOKABLE void restoreConsole() { emit restoreConsoleAsked(); }

signals:
    void reported(const QVariant &id, const QVariant &data);
    void customEvent(const QVariant &data);
    void cacheDeleted(const QVariant &resources);
    void restoreConsoleAsked();
};
