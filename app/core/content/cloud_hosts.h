#pragma once
// The maker's cloud application API origin (HTTPS, no trailing slash). A setting: the build sets its
// default, and start-up or a test may point it elsewhere.
#include <QString>

QString cloudApplicationHost();
void setCloudApplicationHost(const QString &origin);
