#pragma once
// A plugin's agent contract ("description", "capabilities", "vars", "schemas", "commands"): read from
// the "agent" member of a local plugin's data, or from the gp-agent script element of a cloud
// plugin's display page.
#include <QString>
#include <optional>

#include "base/json.h"

class AgentPluginMetadata {
public:
    // data as JSON text or as a value; the object under "agent", or none.
    static std::optional<Json> fromData(const Json &data);
    // The JSON object in the first <script id="gp-agent" type="application/json"> element, or none.
    static std::optional<Json> fromDisplay(const QString &html);

    // Bodies above this size (UTF-8 bytes) give no contract.
    static constexpr qsizetype kMaxContractBytes = 65536;
};
