#pragma once
// Random values for codes and tokens, from the kernel's secure source (getrandom).
#include <QByteArray>
#include <QtGlobal>

QByteArray secureRandomBytes(qsizetype count);
// Uniform in [0, bound), without modulo bias. bound must be above 0.
quint32 secureRandomBelow(quint32 bound);
