/*
 * Judges an agent's command by its top-level keys and works out which areas it would act on. Both
 * functions go by one list of area-bound keys, so an area-bound key that is admitted is also read
 * for its area. Admission says nothing about areas: a caller that limits them reads the areas
 * afterwards and passes on the rewritten command.
 */
#include "core/agent/agent_admission.h"

#include <QSet>

namespace {

const char *const kAreaBound[] = {"screen", "web", "plugin", "control", "image", "video", "audio", "text", "document"};

bool isAreaBound(const std::string &key)
{
    for (const char *bound : kAreaBound)
        if (key == bound)
            return true;
    return false;
}

} // namespace

bool agentCommandAdmitted(const Json &command)
{
    // Without the empty test, {} would run through the loop unchecked and be admitted.
    if (!command.is_object() || command.empty())
        return false;
    for (const auto &[key, value] : command.items()) {
        if (isAreaBound(key) || key == "speech" || key == "bgm")
            continue;
        if (key == "system" && (value == "info" || value == "lan"))
            continue;
        if (key == "mode" && value == "")
            continue;
        return false;
    }
    return true;
}

AgentAreaReading agentCommandAreas(const Json &command, const AreaLayout &layout)
{
    // Starts as a full copy, so entries that need no rewriting stay as they were sent.
    AgentAreaReading reading{{}, command};
    const auto add = [&](const QString &area) {
        if (!reading.areas.contains(area))
            reading.areas << area;
    };
    for (const auto &[key, value] : command.items()) {
        if (!isAreaBound(key))
            continue;
        const Json *given = jsonMember(value, "area");
        const QString named = given && !given->is_null() ? textForm(*given) : QString();
        if (!named.isEmpty()) {
            add(named);
            // A number or a list names the area by its text form for the dispatch too.
            if (!given->is_string())
                reading.command[key]["area"] = named.toStdString();
            continue;
        }
        if (key == "screen") {
            for (const AreaDef &area : layout.areas)
                add(area.name);
            continue;
        }
        const std::optional<QString> fallback = layout.effectiveDefault();
        if (!fallback)
            continue;
        add(*fallback);
        // Only an object can carry an "area"; another value is passed on unchanged, though its
        // area is still reported.
        if (value.is_object())
            reading.command[key]["area"] = fallback->toStdString();
    }
    return reading;
}
