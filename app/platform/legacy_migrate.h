#pragma once
// One-time copy of the preference file of the maker's earlier application into the Console's own
// preference file, before the settings are loaded.
void migrateLegacyAppData();
