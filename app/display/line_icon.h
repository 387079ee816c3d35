#pragma once
// The Console's small line icons, drawn at the size asked for in one colour.
#include <QColor>
#include <QIcon>

enum class LineIcon {
    AppMark,
    Reload,
    ArrowLeft,
    EnterBox,
    EyeOff,
    Minimise,
    Close,
    Grid,
    Rocket,
    Remote,
    Storage,
    Lock,
    LockOpen,
    Voice,
    Info,
    Robot,
    Gear,
    Screen,
    Block,
    ChevronUp,
    ChevronDown,
    ChevronRight,
    Plus,
    Folder,
    History,
};

QIcon lineIcon(LineIcon kind, int size, const QColor &color);
