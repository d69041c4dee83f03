#pragma once
// The data mover of deduplicated storage: a DataMoverBaseTapeCat whose chunks keep each
// stored block once, in SFile containers of the dedup store, and stand for it in the chunk
// metadata file by a link tag.
#include <cstdint>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/SIRecords.h"
#include "common/CPtr.h"
#include "platform/counters/CounterGroup.h"
#include "platform/threads/ZqSync.h"

class SingleInstancer_FS;

class DataMoverSingleInstancer : public DataMoverBaseTapeCat {
    // The link readers read the mover's store, counter group and cloud-laptop flag.
    friend class CLinkReader;
    // The SFile multi-block reader looks mount paths up and builds file-system parameters
    // as the mover's own store does.
    friend class CSfileMultiBlkRdr;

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

protected:
    SingleInstancer_FS* m_pSIFS = nullptr;
    CPtr<CCounterGroup> m_pCounterGroup;
    ZqCriticalSection m_lockMetaOffset;
};
