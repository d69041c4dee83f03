/*
 * Builds the two media-information messages by handing each class's family and type numbers, such
 * as 10 and 0x6F for an entry, to CNMessageBase.
 */
#include "tape_catalog/MediaCatalogInfo.h"

namespace MediaManager {

MediaCatalogInfoResp::MediaCatalogInfoResp() : CNMessageBase(kFamily, kType) {}
MediaCatalogInfoResp::MediaCatalogInfoResp(MediaCatalogInfoResp const& other) = default;
MediaCatalogInfoResp::~MediaCatalogInfoResp() = default;

MediaCatalogInfoRespList::MediaCatalogInfoRespList() : CNMessageBase(kFamily, kType) {}
MediaCatalogInfoRespList::~MediaCatalogInfoRespList() = default;

}  // namespace MediaManager
