#pragma once
// The maker's cloud origins (HTTPS, no trailing slash) and the extra authorities trusted for them.
// Settings: the build sets the defaults, and start-up or a test may point them elsewhere.
#include <QString>

// The cloud application API (catalog, show pages, the user's plugin list).
QString cloudApplicationHost();
void setCloudApplicationHost(const QString &origin);

// The web API host (the user's plugin saves).
QString cloudWebApiHost();
void setCloudWebApiHost(const QString &origin);

// A PEM file of certificate authorities trusted for the cloud's hosts besides the system's; empty:
// the system's alone.
QString cloudCaFile();
void setCloudCaFile(const QString &path);
