/*
 * Stores new values field by field and emits changed() at most once per call, after the last field
 * is written, so a listener sees the complete update.
 */
#include "remote/remote_ui_state.h"

namespace {

bool assign(QString &field, const QString &value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

void RemoteUiState::update(const QString &newPage, const QString &newId, const QString &newName)
{
    bool moved = assign(page, newPage);
    // The |= does not short-circuit, so the later fields are assigned even when an earlier one
    // moved.
    moved |= assign(id, newId);
    moved |= assign(name, newName);
    if (moved)
        Q_EMIT changed();
}

void RemoteUiState::updateChan(const QString &newCloudText, const QString &newCloudColor, const QString &newLanText,
                               const QString &newLanColor)
{
    bool moved = assign(cloudText, newCloudText);
    moved |= assign(cloudColor, newCloudColor);
    moved |= assign(lanText, newLanText);
    moved |= assign(lanColor, newLanColor);
    if (moved)
        Q_EMIT changed();
}
