#pragma once
// The remotes page: every remote that has driven this screen, newest first, each with a switch
// that blocks it (off) or allows it again (on). Rebuilt on every settings change.
#include <QString>
#include <QWidget>

class AppConfig;
class QVBoxLayout;

class RemotesPage : public QWidget {
public:
    RemotesPage(AppConfig *config, QWidget *parent);

    // Local month-day hour:minute of a millisecond time: "7-3 09:05".
    static QString _fmtTs(qint64 ms);

private:
    void _build();

    AppConfig *_config;
    QWidget *_body = nullptr;
};
