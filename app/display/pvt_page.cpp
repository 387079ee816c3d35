/*
 * Shows the stored private-network settings as editable fields and saves them through the console
 * service. The constructor creates one line edit per key from the stored records, then _build()
 * lays out those that belong to the current mode. A tap on another mode changes _mode and builds
 * the body anew around the same fields. Saving takes the texts of all fields, checks them with
 * validate(), turns them into JSON with gwOf() and intify(), and waits for the service in a
 * coroutine.
 */
#include "display/pvt_page.h"

#include "base/run_log.h"
#include "display/console_service_view.h"
#include "display/line_icon.h"
#include "display/menu_panel.h"
#include "display/page_parts.h"
#include "l10n/s.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Each key is a two-letter group, a dot and the member's name in the stored record. The code cuts
// off exactly three characters, so a group must keep that length. These lists drive both loading
// and saving: a field whose key is in none of them is neither filled nor stored.
const QStringList kGatewayKeys{QStringLiteral("gw.ip"), QStringLiteral("gw.port"), QStringLiteral("gw.pwd"),
                               QStringLiteral("gw.api"), QStringLiteral("gw.ntp")};
const QStringList kBrokerKeys{QStringLiteral("bk.host"), QStringLiteral("bk.port"), QStringLiteral("bk.topic"),
                              QStringLiteral("bk.reg"),  QStringLiteral("bk.ntp"),  QStringLiteral("bk.plat")};
const QStringList kUserKeys{QStringLiteral("us.client"), QStringLiteral("us.key"), QStringLiteral("us.secret")};

// Reads the member a field stands for: "gw.port" looks up "port", and a stored number 80 gives
// "80". A missing or null member, or a record that is no object, leaves the field empty.
QString storedText(const Json &record, const QString &key)
{
    const std::string member = key.mid(3).toStdString();
    if (!record.is_object())
        return {};
    const auto it = record.find(member);
    if (it == record.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

} // namespace

PvtPage::PvtPage(ConsoleServiceView *service, MenuPanel *panel, QWidget *parent)
    : QWidget(parent), _service(service), _panel(panel)
{
    setObjectName(QStringLiteral("pvtPage"));
    // _build() reaches this layout through layout(), so it has to exist before the first call.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    const ConsoleServiceView::PvtRecords stored = _service->readPvtConfig();
    _mode = stored.mode;
    // The fields of all groups are created here with their stored texts, whatever the mode is.
    // _field() later asks for them without a text, so a field first created there would start
    // empty.
    for (const QString &key : kGatewayKeys)
        _ctrl(key, storedText(stored.gateway, key));
    for (const QString &key : kBrokerKeys)
        _ctrl(key, storedText(stored.broker, key));
    for (const QString &key : kUserKeys)
        _ctrl(key, storedText(stored.user, key));
    _build();
}

// Returns the field for a key, creating it on the first call. The text counts only then; an
// existing field keeps what has been typed.
QLineEdit *PvtPage::_ctrl(const QString &key, const QString &text)
{
    if (QLineEdit *existing = _ctrls.value(key))
        return existing;
    // The fields live as long as the page: their texts survive switching between modes.
    auto *field = new QLineEdit(text, this);
    field->setObjectName(QStringLiteral("field_") + key);
    // A field outside the current mode sits on the page without a layout, so it has to stay hidden
    // or it would be drawn over the content.
    field->hide();
    if (key == QLatin1String("gw.pwd") || key == QLatin1String("us.secret"))
        field->setEchoMode(QLineEdit::Password);
    // Connected after the stored text is set, so only later changes trigger it. The warning then
    // follows each keystroke.
    if (key == QLatin1String("us.secret"))
        connect(field, &QLineEdit::textChanged, this, [this] { _updateUnsignedWarning(); });
    _ctrls.insert(key, field);
    return field;
}

// Puts a caption and the field for the key into a new row. The row becomes the field's parent, so
// deleting the row would delete the field too; _build() therefore takes the fields back first.
QWidget *PvtPage::_field(const QString &key, const QString &label, bool number)
{
    auto *row = new QWidget(_body);
    auto *column = new QVBoxLayout(row);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(2);
    column->addWidget(dimText(label, row));
    QLineEdit *field = _ctrl(key);
    field->setParent(row);
    // The hint only picks a keyboard and filters nothing, so letters can still arrive; validate()
    // checks the numbers.
    field->setInputMethodHints(number ? Qt::ImhDigitsOnly : Qt::ImhNone);
    // The field was hidden explicitly, so it would not appear together with its new parent.
    field->show();
    column->addWidget(field);
    return row;
}

// Makes the whole body anew for the current mode. It runs once from the constructor and again
// after each change of mode, and leaves _body, _saveButton, _error and _unsigned pointing into the
// new body.
void PvtPage::_build()
{
    // The fields move to the new body before the old one goes.
    for (QLineEdit *field : std::as_const(_ctrls)) {
        field->hide();
        field->setParent(this);
    }
    if (_scroll) {
        // The old area leaves the layout at once but is deleted only when control returns to the
        // event loop.
        layout()->removeWidget(_scroll);
        _scroll->deleteLater();
    }
    QVBoxLayout *column = nullptr;
    _scroll = scrollingPage(this, &column);
    layout()->addWidget(_scroll);
    // _field() uses _body as the parent of its rows, so it must be set before the first field is
    // placed.
    QWidget *body = _body = _scroll->widget();

    column->addWidget(heading(S::pvtMode(), body));
    // The platform mode is the empty string. A stored mode that matches none of the three gets no
    // check mark and shows no connection fields.
    const struct {
        QString mode;
        QString text;
        const char *name;
    } choices[] = {{QString(), S::pvtPlatform(), "modePlatform"},
                   {QStringLiteral("gateway"), S::pvtGateway(), "modeGateway"},
                   {QStringLiteral("broker"), S::pvtBroker(), "modeBroker"}};
    for (const auto &choice : choices) {
        const QString mode = choice.mode;
        auto *line = new Tappable(
            [this, mode] {
                if (_mode == mode)
                    return;
                _mode = mode;
                // Rebuilt after this tap has been handled: the line that was tapped goes with it.
                QMetaObject::invokeMethod(
                    this, [this] { _build(); }, Qt::QueuedConnection);
            },
            body);
        line->setObjectName(QString::fromLatin1(choice.name));
        auto *row = new QHBoxLayout(line);
        row->setContentsMargins(0, 6, 0, 6);
        row->addWidget(new QLabel(choice.text, line), 1);
        auto *check = new QLabel(line);
        // The fixed size reserves the same space in lines with and without the mark.
        check->setFixedSize(18, 18);
        if (_mode == mode) {
            check->setObjectName(QStringLiteral("checked"));
            check->setText(QStringLiteral("✓"));
            check->setStyleSheet(QStringLiteral("color: #4CAF50; font-size: 16px; font-weight: bold;"));
        }
        row->addWidget(check);
        column->addWidget(line);
    }

    // Both flags are false in platform mode, which leaves only the mode lines and the save button.
    const bool gateway = _mode == QLatin1String("gateway"), broker = _mode == QLatin1String("broker");
    if (gateway) {
        column->addWidget(divider(body));
        column->addWidget(dimText(S::pvtGatewayInfo(), body));
        column->addWidget(_field(QStringLiteral("gw.ip"), QStringLiteral("IP")));
        column->addWidget(_field(QStringLiteral("gw.port"), QStringLiteral("Port (默认 80)"), true));
        column->addWidget(_field(QStringLiteral("gw.pwd"), QStringLiteral("Password")));
        column->addWidget(_field(QStringLiteral("gw.api"), QStringLiteral("API（推送地址，可空）")));
        column->addWidget(_field(QStringLiteral("gw.ntp"), QStringLiteral("NTP（可空，默认推导）")));
    }
    if (broker) {
        column->addWidget(divider(body));
        column->addWidget(dimText(S::pvtBrokerInfo(), body));
        column->addWidget(_field(QStringLiteral("bk.host"), QStringLiteral("Host")));
        column->addWidget(_field(QStringLiteral("bk.port"), QStringLiteral("Port (默认 1883)"), true));
        column->addWidget(_field(QStringLiteral("bk.topic"), QStringLiteral("Topic 前缀（可空）")));
        column->addWidget(_field(QStringLiteral("bk.reg"), QStringLiteral("Reg 地址（空 = 免注册直连）")));
        column->addWidget(_field(QStringLiteral("bk.ntp"), QStringLiteral("NTP 地址（可空）")));
        column->addWidget(_field(QStringLiteral("bk.plat"), QStringLiteral("Plat（1=默岚兼容代理，可空）"), true));
    }
    // The old label belongs to the body that is about to be deleted. Without the reset, platform
    // and broker mode would keep a dangling pointer.
    _unsigned = nullptr;
    if (gateway || broker) {
        column->addWidget(divider(body));
        column->addWidget(dimText(S::pvtUserInfo(), body));
        // Both modes share this field and its text; only the caption differs.
        column->addWidget(_field(QStringLiteral("us.client"),
                                 gateway ? QStringLiteral("Client（开放端口，默认 80）") : QStringLiteral("Client")));
        column->addWidget(_field(QStringLiteral("us.key"), QStringLiteral("Key")));
        column->addWidget(_field(QStringLiteral("us.secret"), QStringLiteral("Secret")));
        if (gateway) {
            // Without a secret the LAN server checks no signature: anyone on the network may send orders.
            _unsigned = new QLabel(
                S::zh() ? QStringLiteral("未设置 Secret：局域网请求不校验签名，同一网络中任何人都可控制本设备")
                        : QStringLiteral("No secret set: LAN requests are not signed, anyone on the "
                                         "network can control this device"),
                body);
            _unsigned->setObjectName(QStringLiteral("pvtUnsigned"));
            _unsigned->setWordWrap(true);
            _unsigned->setStyleSheet(QStringLiteral("color: #FFB74D; font-size: 12px;"));
            column->addWidget(_unsigned);
        }
    }
    _error = new QLabel(body);
    _error->setObjectName(QStringLiteral("pvtError"));
    _error->setWordWrap(true);
    _error->setStyleSheet(QStringLiteral("color: #E57373; font-size: 12px;"));
    _error->hide();
    column->addWidget(_error);
    // The button is drawn from _saving, so a change of mode while a save is running gives a
    // disabled button and not a second chance to save.
    _saveButton = new QPushButton(buttonText(_saving ? S::pvtSaving() : S::pvtSave()), body);
    _saveButton->setObjectName(QStringLiteral("pvtSave"));
    _saveButton->setEnabled(!_saving);
    // The returned task can be dropped: a QCoro task starts at once and goes on running without
    // its handle.
    connect(_saveButton, &QPushButton::clicked, this, [this] { _save(); });
    column->addSpacing(6);
    column->addWidget(_saveButton, 0, Qt::AlignLeft);
    column->addStretch(1);
    // Has to come after the label is created, to set its first visibility from the stored secret.
    _updateUnsignedWarning();
}

void PvtPage::_updateUnsignedWarning()
{
    // Blanks alone count as no secret, in line with gwOf(), which leaves such a text out of the
    // record.
    if (_unsigned)
        _unsigned->setVisible(_ctrls.value(QStringLiteral("us.secret"))->text().trimmed().isEmpty());
}

QHash<QString, QString> PvtPage::_texts() const
{
    QHash<QString, QString> texts;
    // Takes the fields of hidden modes too, so their values are checked and saved along with the
    // visible ones.
    for (auto it = _ctrls.begin(); it != _ctrls.end(); ++it)
        texts.insert(it.key(), it.value()->text());
    return texts;
}

// Trims each text, so blanks around a password are dropped as well. " 8080 " under "gw.port" and
// an empty "gw.ntp" give {"port":"8080"}; with no texts at all the result is an empty object and
// not null.
Json PvtPage::gwOf(const QStringList &keys, const QHash<QString, QString> &texts)
{
    Json object = Json::object();
    for (const QString &key : keys) {
        const QString text = texts.value(key).trimmed();
        if (!text.isEmpty())
            object[key.mid(3).toStdString()] = text.toStdString();
    }
    return object;
}

// Works on texts as gwOf() leaves them: "8080" becomes 8080 and "80a" becomes 0. A member that is
// already a number makes get<std::string>() throw, so an object can go through only once.
Json PvtPage::intify(Json object, const QStringList &members)
{
    for (const QString &member : members) {
        const std::string name = member.toStdString();
        // Without this test, object[name] would add an absent member as null.
        if (!object.contains(name))
            continue;
        bool ok = false;
        const qint64 value = QString::fromStdString(object[name].get<std::string>()).toLongLong(&ok);
        object[name] = ok ? value : 0;
    }
    return object;
}

QString PvtPage::validate(const QHash<QString, QString> &texts)
{
    const bool zh = S::zh();
    for (const char *key : {"gw.port", "bk.port"}) {
        const QString text = texts.value(QString::fromLatin1(key)).trimmed();
        bool ok = false;
        const qint64 port = text.toLongLong(&ok);
        // An empty port is allowed. "0", "65536" and "80a" are refused.
        if (!text.isEmpty() && (!ok || port < 1 || port > 65535))
            return zh ? QStringLiteral("端口必须是 1 到 65535 的整数：") + text
                      : QStringLiteral("The port must be a whole number from 1 to 65535: ") + text;
    }
    const QString plat = texts.value(QStringLiteral("bk.plat")).trimmed();
    bool platOk = false;
    // The comma runs toInt() first, so platOk is set before it is tested. "1.5" does not parse,
    // "-1" parses but is below 0, and a number beyond the range of int is refused too.
    if (!plat.isEmpty() && (plat.toInt(&platOk), !platOk || plat.toInt() < 0))
        return zh ? QStringLiteral("Plat 必须是非负整数：") + plat
                  : QStringLiteral("Plat must be a whole number of 0 or more: ") + plat;
    // Trimming has removed the outer blanks, so only those inside an address are reported. The
    // second test catches control characters that are not spaces, such as escape.
    for (const char *key : {"gw.ip", "gw.api", "gw.ntp", "bk.host", "bk.reg", "bk.ntp"}) {
        const QString text = texts.value(QString::fromLatin1(key)).trimmed();
        for (const QChar c : text) {
            if (c.isSpace() || c.unicode() < 0x20)
                return zh ? QStringLiteral("地址不能包含空格或控制字符：") + text
                          : QStringLiteral("An address must not contain blanks or control characters: ") + text;
        }
    }
    return {};
}

// Runs up to the co_await like a normal call, then resumes when the service is done. Everything it
// needs from the fields is copied before that point, so typing during the save does not change
// what is stored.
QCoro::Task<> PvtPage::_save()
{
    if (_saving)
        co_return;
    const QHash<QString, QString> texts = _texts();
    const QString problem = validate(texts);
    if (!problem.isEmpty()) {
        _error->setText(problem);
        _error->show();
        co_return;
    }
    _error->hide();
    _saving = true;
    _saveButton->setText(S::pvtSaving());
    _saveButton->setEnabled(false);
    RunLog::writeDev(QStringLiteral("[CFG] tap pvt=") + _mode);
    QElapsedTimer stopwatch;
    stopwatch.start();
    // Both connection records are passed on whatever the mode is, so the values of the mode not in
    // use are handed over as well.
    const Json gateway = intify(gwOf(kGatewayKeys, texts), {QStringLiteral("port")});
    const Json broker = intify(gwOf(kBrokerKeys, texts), {QStringLiteral("port"), QStringLiteral("plat")});
    const Json user = gwOf(kUserKeys, texts);
    // The page may be destroyed during the wait. Until self has been tested after it, only locals
    // may be used, which is why the failure text is kept in one.
    QPointer<PvtPage> self(this);
    QString failure;
    try {
        co_await _service->applyPvtConfig(broker, gateway, _mode, user);
        RunLog::writeDev(QStringLiteral("[CFG] pvt applied +%1ms").arg(stopwatch.elapsed()));
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    _saving = false;
    // The members are read again here, so after a rebuild during the wait the new button and error
    // label are the ones updated.
    _saveButton->setText(buttonText(S::pvtSave()));
    _saveButton->setEnabled(true);
    if (!failure.isEmpty()) {
        _error->setText(failure);
        _error->show();
    }
}
