#pragma once
// Asks the host program to hide the Console window into the tray; true when the host did.
bool hideWindowToTray();
