#pragma once
// What a chunk-map trailer says about its chunk and the medium it lies on.
#include <cstdint>
#include <list>

#include "formats/CDMArchFileInfo.h"
#include "platform/base/ZqWipe.h"

// Name of the first line of a chunk-map trailer's text; its value is the trailer version.
inline constexpr char kChunkMapTrailerTag[] = "CHUNK_MAP_TRAILER_VERSION";
// Lines of a chunk-map trailer whose values are key texts: never written to a log.
inline constexpr char kTrailerDataKeyName[] = "DataEncKey";
inline constexpr char kTrailerRsaKeyName[] = "RsaPriKey";
inline constexpr char kTrailerDriveKeyName[] = "HwEncKey";

struct ChunkMapTrailerInfo {
    ChunkMapTrailerInfo() = default;
    ChunkMapTrailerInfo(ChunkMapTrailerInfo const&) = default;
    ChunkMapTrailerInfo& operator=(ChunkMapTrailerInfo const&) = default;
    // The drive-key text leaves no copy behind in freed memory.
    ~ChunkMapTrailerInfo() { ZqWipe(m_hwKeyText, sizeof m_hwKeyText); }

    static constexpr int kUniqueMediaIdSize = 300;
    static constexpr int kVersionTextSize = 128;
    static constexpr int kHwKeyTextSize = 1024;

    // One record per archive-file section, in section order.
    std::list<CDMArchFileInfo> m_archFiles;
    int32_t m_version = 0;
    int32_t m_trailerSize = 0;
    int64_t m_ardmeshId = 0;
    int64_t m_chunkId = 0;
    int32_t m_archGroupId = 0;
    int32_t m_copyId = 0;
    int32_t m_streamId = 0;
    int32_t m_mediaGroupId = 0;
    int32_t m_fileMarkNumber = 0;
    int32_t m_numArchFiles = 0;
    int32_t m_volumeId = 0;
    char m_uniqueMediaIdString[kUniqueMediaIdSize] = {};
    char m_tesmarVersion[kVersionTextSize] = {};
    int64_t m_totalPhysicalSize = 0;
    int64_t m_totalLogicalSize = 0;
    char m_hwKeyText[kHwKeyTextSize] = {};
    uint32_t m_sidbEngineId = 0;
    char m_cargohostVersion[kVersionTextSize] = {};
};
