// Feeds one input to every parser of the command object and the layout text, and checks that a
// layout that parses encodes to a text that parses back to the same layout.
#include "core/layout/area_layout.h"
#include "core/commands/cache_command.h"
#include "base/coerce.h"
#include "core/commands/control_command.h"
#include "core/commands/device_command.h"
#include "base/failure.h"
#include "core/commands/plugin_command.h"
#include "core/commands/screen_command.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// A text that parse refuses with FormatError ends the check quietly. Once a text is accepted, any
// later mismatch aborts, which the fuzzer records as a crash.
void layoutRoundTrip(const QString &text)
{
    AreaLayout layout;
    try {
        layout = AreaLayout::parse(text);
    } catch (const FormatError &) {
        return;
    }
    const QString encoded = layout.encode();
    AreaLayout again;
    try {
        // The encoder wrote this text itself, so a FormatError here is a failure, unlike the one
        // for the raw input above.
        again = AreaLayout::parse(encoded);
    } catch (const FormatError &error) {
        std::fprintf(stderr, "encoded layout does not parse: %s\n%s\n", error.what(), qPrintable(encoded));
        std::abort();
    }
    if (!(again == layout)) {
        std::fprintf(stderr, "layout changed in a round trip:\n%s\n", qPrintable(encoded));
        std::abort();
    }
    (void)layout.effectiveDefault();
    (void)layout.allocateName();
    // The results are dropped: these calls only have to return for every area that parse let
    // through.
    for (const AreaDef &area : layout.areas) {
        (void)area.toPosition(1920, 1080);
        (void)area.toString();
        (void)qHash(area);
    }
}

void coercions(const Json &value)
{
    (void)coerceBool(value);
    (void)coerceInt(value);
    (void)coerceDouble(value);
    (void)coercePair(value);
    (void)_parseAreaParam(&value);
}

// Each later step runs only on a command its parser accepted, so the follow-up code sees the same
// values it would get after a successful parse.
void commands(const Json &value)
{
    const CommandParseResult device = parseDeviceCommand(value);
    if (device.ok()) {
        if (device.command->spec)
            (void)jsonUtf8(device.command->spec->toContent());
        // The controls are read with the delta flag the device command carried; the call after
        // this block reads the raw value with the flag false, even when the device command was
        // refused.
        const ControlParseResult controls = parseControlCommands(device.command->controls, device.command->delta);
        for (const ControlCommand &command : controls.commands) {
            (void)controlActionWord(command.action);
            if (command.value)
                (void)jsonUtf8(*command.value);
        }
    }
    (void)parseControlCommands(value, false);

    const CommandParseResult plugin = parsePluginCommand(value);
    if (plugin.ok() && plugin.command->pluginCommand)
        (void)jsonUtf8(*plugin.command->pluginCommand);
    else if (plugin.ok() && plugin.command->spec)
        (void)jsonUtf8(plugin.command->spec->toContent());

    const ScreenParseResult screen = parseScreenCommand(value);
    if (screen.ok() && screen.command->position) {
        // Width 0 tries the conversion on a screen without extent. The try sits inside the loop,
        // so a FormatError at one width does not skip the next.
        for (double width : {1920.0, 0.0}) {
            try {
                (void)areaFromPosition(screen.command->area.value_or("a1"), *screen.command->position, width, 1080);
            } catch (const FormatError &) {
            }
        }
    }
    (void)parseCacheCommand(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    // fromUtf8 replaces invalid sequences, so the layout parser gets repaired text while parseJson
    // below gets the raw bytes.
    const QString text = QString::fromUtf8(bytes);
    layoutRoundTrip(text);
    (void)AreaLayout::parseOrDefault(text);

    const std::optional<Json> value = parseJson(bytes);
    if (!value)
        return 0;
    commands(*value);
    coercions(*value);
    // Goes one level down only: [{"a":1},2] is tried as the array, then as {"a":1} and as 2, but
    // the inner 1 is not tried alone.
    if (value->is_object() || value->is_array()) {
        for (const Json &member : *value) {
            coercions(member);
            commands(member);
        }
    }
    return 0;
}
