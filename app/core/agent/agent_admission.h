#pragma once
// Which commands agents may send, and which areas a command acts on.
#include <QStringList>

#include "base/json.h"
#include "core/layout/area_layout.h"

// Every key is one of the eleven wrapper keys (screen, web, plugin, control, image, video, audio,
// text, document, speech, bgm), or "system" with "info" or "lan", or "mode" with the empty text;
// and there is at least one key.
bool agentCommandAdmitted(const Json &command);

struct AgentAreaReading {
    // Every area the command's area-bound entries act on, in the order found.
    QStringList areas;
    // The command with those areas written out where the entry named none or named one in another
    // form, so that the dispatch acts on exactly the areas that were checked.
    Json command;
};

// An entry with a non-empty "area" acts on the text form of it; one without acts on the layout's
// effective default area, except "screen", which then acts on every area. "speech" and "bgm" and
// the read-only queries act on none.
AgentAreaReading agentCommandAreas(const Json &command, const AreaLayout &layout);
