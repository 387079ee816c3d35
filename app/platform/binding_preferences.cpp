/*
 * Adapts the process's PreferenceStore to the interface the binding's storage expects. It keeps no
 * values itself, and turns a Failure thrown by a write into a false result.
 */
#include "platform/binding_preferences.h"

#include "base/failure.h"
#include "platform/preference_store.h"

void BindingPreferences::install()
{
    // Static, so the address handed over outlives this call.
    static BindingPreferences preferences;
    MvStorage::usePreferenceStore(&preferences);
}

QStringList BindingPreferences::keys() const
{
    return PreferenceStore::instance().keys();
}

std::optional<QString> BindingPreferences::text(const QString &key) const
{
    return PreferenceStore::instance().getString(key);
}

QCoro::Task<bool> BindingPreferences::setText(const QString &key, const QString &value)
{
    try {
        co_await PreferenceStore::instance().setString(key, value);
    } catch (const Failure &) {
        co_return false;
    }
    co_return true;
}
