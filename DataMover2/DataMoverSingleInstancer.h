#pragma once
// The data mover of deduplicated storage: a DataMoverBaseTapeCat whose chunks keep each
// stored block once, in SFile containers of the dedup store, and stand for it in the chunk
// metadata file by a link tag.
#include <cstdint>
#include <memory>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "DataMover2/DataMoverBase.h"
#include "common/AsyncMsgQueue.h"
#include "common/CPtr.h"
#include "formats/SIRecords.h"
#include "platform/counters/CounterGroup.h"
#include "platform/threads/ZqSync.h"

class SingleInstancer_FS;

class DataMoverSingleInstancer : public DataMoverBaseTapeCat {
    // The link readers read the mover's store, counter group and cloud-laptop flag.
    friend class CLinkReader;

public:
    DataMoverSingleInstancer(bool device, bool cloud);
    ~DataMoverSingleInstancer() override;

    // The metadata offset of an item start through the chunk metadata index of the open
    // chunk: 0 found; 1 no usable index (version -1); 2 no entry, index below version 3;
    // 3 no entry, index of version 3 or later. The key must match an item start exactly.
    int GetMetadataOffset(unsigned long long archiveFileOffset, unsigned long long* metaDataOffset);

    // Length in the archive-file stream of the block a link stands for: its data as stored
    // plus the 96-byte tag headers it holds (its start and end tags in the SFile are not
    // counted). HBO takes host-order records, NBO network-order ones.
    static uint64_t GetLinkedDataPhysicalSizeHBO(CPrimaryRecord const& primary);
    static uint64_t GetLinkedDataPhysicalSizeHBO(SILinkHdr* link);
    static uint64_t GetLinkedDataPhysicalSizeNBO(CPrimaryRecord const& primary);
    static uint64_t GetLinkedDataPhysicalSizeNBO(SILinkHdr* link);
    // The block's size before compression when that is larger than its stored size.
    static uint64_t GetLinkedDataLogicalSizeNBO(SILinkHdr* link);
    static uint64_t GetLinkedDataCompressedLogicalSizeNBO(SILinkHdr* link);
    static bool IsLinkedDataCompressedNBO(SILinkHdr* link);

    // ---- Readless copy: link checks against the target store's database.
    // The look-ahead readers read the cloud device type and the readless flag.
    friend class CLookAheadLinkReader;
    friend class CSfileMultiBlkRdr;

public:
    // Sends one link (tag header and link, network order, as read) to be checked; the copy
    // sent carries the current time. 0, or -1 when no request is free or sending failed.
    int SubmitLinkForChecking(_PIPE_LINE_TAG_HEADER* tagNBO, SILinkHdr* linkNBO);
    // The oldest answer, waiting for it only after a flush request: 1 with the answered
    // request; -1 with it when the database reported an error, -1 without one when
    // collecting failed; 0 without one when nothing is pending or ready, or readless is off.
    int CheckAsyncLinkCheckQueue(CAsyncLinkCheckMsg*& answer);
    // Makes the next collections wait when link checks are pending; false when none are.
    bool MarkAsyncLinkCheckQueueForFlush();
    // Drops every pending link check; 0, or the queue's error.
    int CleanupAsyncLinkCheckQueue();
    // No cache mount path: hybrid volumes are not served.
    int GetCacheMPIdForHybridVolume() { return 0; }

protected:
    int32_t m_iWebDeviceType = 0;  // cloud storage device type; 0 for other stores
    bool m_bReadlessMode = false;
    std::unique_ptr<CAsyncMsgQueue<CAsyncLinkCheckMsg>> m_pLinkCheckQ;
    bool m_bLinkCheckFlushMarked = false;
    // ---- End of the readless copy.

protected:
    // ---- Look-ahead reading: where the restore stands, as the read-ahead needs it.
    int m_iCurReadAfId = 0;      // archive file being restored
    int32_t m_iRestoreType = 0;  // restore type of the host's initialisation parameters
    // ---- End of look-ahead reading.

protected:
    SingleInstancer_FS* m_pSIFS = nullptr;
    CPtr<CCounterGroup> m_pCounterGroup;
    ZqCriticalSection m_lockMetaOffset;
};
