#pragma once
// The Console's preference store as the device binding's storage sees it. The Console installs it
// once at start (BindingPreferences::install) so that the binding can carry its "mv." values
// over on first use and keep them there when it has no storage name.
#include "binding/src/storage.h"

class BindingPreferences final : public MvPreferenceStore {
public:
    // Hands the process's preference store to the binding for the rest of the process.
    static void install();

    // Each call goes to the process's store as it is now (tests may reopen it).
    QStringList keys() const override;
    std::optional<QString> text(const QString &key) const override;
    // False when the preference file could not be written (the value stays in memory).
    QCoro::Task<bool> setText(const QString &key, const QString &value) override;
};
