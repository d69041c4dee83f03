/*
 * Holds one archive file's identity, key texts, sizes, offsets and flags as plain public members
 * that users set and read directly. ChunkMapTrailerInfo keeps these records in a list, one per
 * archive-file section. Every copy owns its strings and map, and wipes its own two key texts when
 * destroyed.
 */
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "platform/base/ZqWipe.h"

// One archive file's state in the current chunk.
struct CDMArchFileInfo {
    static constexpr int kMaxSplits = 16;

    CDMArchFileInfo() = default;
    CDMArchFileInfo(CDMArchFileInfo const&) = default;
    // Declared because the destructor below would otherwise suppress the implicit moves, and
    // moving a record would copy its key texts.
    CDMArchFileInfo(CDMArchFileInfo&&) = default;
    CDMArchFileInfo& operator=(CDMArchFileInfo const&) = default;
    CDMArchFileInfo& operator=(CDMArchFileInfo&&) = default;
    // The key texts leave no copy behind in freed memory.
    ~CDMArchFileInfo() {
        // Runs before the member destructors, while the string still owns its buffer.
        ZqWipe(m_dataEncKey);
        ZqWipe(m_rsaPriKey);
    }

    int m_archFileId = 0;
    int m_appId = 0;
    int64_t m_jobId = 0;
    int64_t m_createJobId = 0;
    std::string m_jobToken;
    int m_appType = 0;
    int m_backupLevel = 0;
    int m_backupTime = 0;
    int m_fileType = 0;
    int64_t m_fileSeqNo = 0;
    bool m_chunkClosed = false;
    int m_encryptionType = 0;
    std::string m_dataEncKey;
    std::string m_rsaPriKey;
    int m_needPassPhrase = 0;
    int64_t m_physicalSizeInChunk = 0;
    int64_t m_logicalSizeInChunk = 0;
    int64_t m_uncompressedSizeInChunk = 0;
    int64_t m_chunkSeqNumber = 0;
    int64_t m_physicalStartOffset = 0;
    int64_t m_logicalStartOffset = 0;
    int64_t m_currentPhysicalOffset = 0;
    int64_t m_currentLogicalOffset = 0;
    int64_t m_physicalReadStartOffset = 0;
    int64_t m_logicalReadStartOffset = 0;
    int64_t m_restartOffset = 0;
    std::string m_archiveFileName;
    std::string m_clientName;
    int m_closeState = 0;  // 0 open, 1 close pending, 2 closed
    std::string m_nasObjName;
    uint64_t m_nasObjVersion = 0;
    int m_jmUpdateSize = 0;
    int m_jmUpdateTime = 0;
    bool m_softwareCompressed = false;
    bool m_singleDataInstance = false;
    bool m_zqSingleInstanced = false;
    bool m_zqSIWebStorage = false;
    int64_t m_nextTagHeaderSeq = 0;
    // Starts true, like some later flags, so reset a record by assigning a default-constructed
    // one, not by zeroing bytes.
    bool m_firstTagHeader = true;
    int64_t m_primaryObjects = 0;
    int64_t m_primaryObjSize = 0;
    int64_t m_primaryMetaDataSize = 0;
    int64_t m_secondaryObjects = 0;
    int64_t m_secondaryObjSize = 0;
    int64_t m_secondaryMetaDataSize = 0;
    // First index runs 0 to 15, unchecked; the 16 x 2 x 8 = 256 bytes sit inside every record.
    int64_t m_splitSizes[kMaxSplits][2] = {};  // (primary, secondary) bytes per split
    bool m_checkTagHeaderSeq = true;
    uint64_t m_afileFlags = 0;
    bool m_isNRS = false;
    bool m_skipRecords = false;
    // Look up with find, since operator[] inserts a 0 entry for an absent key.
    std::map<int, int64_t> m_siloSrcVolChunkMap;
    bool m_usedIndexing = true;
    bool m_dataUncompressed = true;
    bool m_dedupReadMark = false;
    bool m_cloudLaptopAF = false;
};
