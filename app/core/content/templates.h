#pragma once
// The content pages: one complete, self-contained HTML page per content type and parameters.
// Every value from an order is escaped for where it lands: HTML text, an attribute, a script (as a
// JSON literal that cannot end the script element) or a style (set through the CSS object model,
// never spliced into a style sheet).
#include <QString>

#include <optional>
#include <tuple>

#include "base/json.h"

// The page of a content type: "image", "document", "video", "audio", "text", "custom", "agent".
// Throws FormatError "unknown tpl type: " + type for anything else.
QString tplHtml(const QString &type, const Json &params);
// The agent workspace page (agent_template.cpp).
QString agentTplHtml(const Json &params);
// A content key whose page can be built: a known type and parameters that are a JSON object.
bool isPageKey(const QString &url);

// The key a content is saved and cached under: "tpl://" + type + "/" + the parameters as compact
// JSON (members in their order, reals with a fraction).
QString contentKey(const QString &type, const Json &params);
// The type and the parameter text of a content key; none for any other URL, or a key with no "/"
// after its type (the type itself may be empty).
struct ContentKeyParts {
    QString type;
    QString params;
};
std::optional<ContentKeyParts> splitContentKey(const QString &key);

// A lenient page flag: null -> fallback; true; a number or numeric text equal to 1; "on"/"true" in
// any case. Anything else is false.
bool tplBool(const Json &value, bool fallback = false);

// The hidden error block (id "e") with its message and the page's url, both as HTML text.
QString tplErrorBlock(const QString &message, const QString &url);

// & < > as entities (quotes stay): for text between tags.
QString _escHtml(const QString &text);
// Also quotes as entities: for a quoted attribute value.
QString _escAttr(const QString &text);
// A value as a JSON literal safe inside a script element (< > & as \u escapes).
QString _jsJson(const Json &value);
// The page up to and including <body>, with the title (as HTML text) and the base style.
QString _head(const QString &title);
// The script that defines _err(element): hide it, show the error block.
QString _errScript();

// Parameter readings shared by the pages.
double _numParam(const Json &params, const char *key, double fallback);
QString _textParam(const Json &params, const char *key, const QString &fallback);
bool _onUnlessFalse(const Json &params, const char *key);
const Json &_member(const Json &params, const char *key);
// The Chinese text when the Console shows Chinese, else the English one.
QString _zhOrEn(const char *chinese, const char *english);
// The "url" member for a source attribute: a text as it is, anything else as its JSON.
QString _urlText(const Json &params);

QString _image(const Json &params);
QString _document(const Json &params);
QString _text(const Json &params);
QString _custom(const Json &params);
QString _video(const Json &params);
QString _audio(const Json &params);

// The media control bar for the media element `id`: (markup, script, style).
std::tuple<QString, QString, QString> _mediaBarParts(const QString &id, bool autoHide);
// Wheel volume control for the media element `id`.
QString _mediaWheelJs(const QString &id, bool withBar);
