#pragma once
// One step of the media cache's work, announced on its activity stream.
#include <QString>

enum class MediaCacheActivityStage { requested, started, cached, failed, removed };

struct MediaCacheActivity {
    QString area; // the display area it happened for, "" for none
    QString url;  // media URL or page key
    MediaCacheActivityStage stage = MediaCacheActivityStage::requested;
};
