#pragma once
// The Console's dark theme: palette, the compact button style shared by every button kind, the
// message strip colours, and pixel font sizes that system text scaling does not change.
#include <QString>

class QApplication;

void buildAppTheme(QApplication &app);
// The style sheet applied to the whole Console window.
QString appStyleSheet();
