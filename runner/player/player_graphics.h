#pragma once
// How a renderer draws. On a machine without a GPU render node every frame is drawn by the CPU anyway;
// there the web engine's GPU path and the window system's GL only add a GL driver (tens of megabytes per
// area) and a compositor thread, so the renderer draws in software from the start.

// True when no DRM render node exists (no GPU this process could use).
bool rendersInSoftware();
// Chooses software drawing for this process and its engine processes when rendersInSoftware(), and the
// engine processes every renderer runs; call before the application object exists.
void choosePlayerGraphics();
