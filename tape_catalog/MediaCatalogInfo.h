#pragma once
// The media-information messages of the tape catalogue's export: one entry per archive file,
// and the list that carries them, in the message library's XML.
#include "platform/xml/CNMessageBase.h"

namespace MediaManager {

class MediaCatalogInfoResp : public CNMessageBase {
public:
    static constexpr int kFamily = 10;
    static constexpr int kType = 0x6F;
    MediaCatalogInfoResp();
    MediaCatalogInfoResp(MediaCatalogInfoResp const& other);
    ~MediaCatalogInfoResp() override;
};

class MediaCatalogInfoRespList : public CNMessageBase {
public:
    static constexpr int kFamily = 10;
    static constexpr int kType = 0x4F;
    MediaCatalogInfoRespList();
    ~MediaCatalogInfoRespList() override;
};

}  // namespace MediaManager
