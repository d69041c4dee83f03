#pragma once
// Deduplication records: a primary describes one stored block, a secondary one use of
// it. The layouts are on-media formats (network byte order on media, host order in
// memory while a block is filled); the natural layout has no padding.
#include <cstddef>
#include <cstdint>

#include "platform/base/ZqByteOrder.h"

struct CPrimaryRecord {
    uint32_t reserved0 = 0;
    uint32_t flags = 0;
    uint32_t volumeId = 0;
    uint32_t backupTime = 0;
    uint8_t signature[64] = {};
    uint32_t mountPathId = 0;
    uint32_t archiveFileId = 0;
    uint32_t objectNumber = 0;
    uint32_t reserved1 = 0;
    uint32_t tagHeaderCount = 0;
    uint32_t uncompressedSize = 0;
    uint64_t id = 0;
    uint64_t size = 0;
    uint64_t chunkId = 0;
    uint64_t archiveFileOffset = 0;
    uint64_t objMetaOffset = 0;
    uint64_t metaOffset = 0;
};
static_assert(sizeof(CPrimaryRecord) == 152);
static_assert(offsetof(CPrimaryRecord, flags) == 4);
static_assert(offsetof(CPrimaryRecord, volumeId) == 8);
static_assert(offsetof(CPrimaryRecord, backupTime) == 12);
static_assert(offsetof(CPrimaryRecord, signature) == 16);
static_assert(offsetof(CPrimaryRecord, mountPathId) == 80);
static_assert(offsetof(CPrimaryRecord, archiveFileId) == 84);
static_assert(offsetof(CPrimaryRecord, objectNumber) == 88);
static_assert(offsetof(CPrimaryRecord, reserved1) == 92);
static_assert(offsetof(CPrimaryRecord, tagHeaderCount) == 96);
static_assert(offsetof(CPrimaryRecord, uncompressedSize) == 100);
static_assert(offsetof(CPrimaryRecord, id) == 104);
static_assert(offsetof(CPrimaryRecord, size) == 112);
static_assert(offsetof(CPrimaryRecord, chunkId) == 120);
static_assert(offsetof(CPrimaryRecord, archiveFileOffset) == 128);
static_assert(offsetof(CPrimaryRecord, objMetaOffset) == 136);
static_assert(offsetof(CPrimaryRecord, metaOffset) == 144);

struct CSecondaryRecord {
    uint32_t reserved0 = 0;
    uint32_t reserved1 = 0;
    uint32_t archiveFileId = 0;
    uint32_t reserved2 = 0;
    uint64_t id = 0;
    uint64_t primaryId = 0;
    uint64_t archiveFileOffset = 0;
    uint64_t objMetaOffset = 0;
};
static_assert(sizeof(CSecondaryRecord) == 48);
static_assert(offsetof(CSecondaryRecord, archiveFileId) == 8);
static_assert(offsetof(CSecondaryRecord, reserved2) == 12);
static_assert(offsetof(CSecondaryRecord, id) == 16);
static_assert(offsetof(CSecondaryRecord, primaryId) == 24);
static_assert(offsetof(CSecondaryRecord, archiveFileOffset) == 32);
static_assert(offsetof(CSecondaryRecord, objMetaOffset) == 40);

// The client's converters, network to host order and back (each is its own inverse). The
// signature is a byte string and stays as it is.
inline void ConvertByteOrder(CPrimaryRecord* p) {
    zqbe::Flip(p->reserved0, p->flags, p->volumeId, p->backupTime, p->mountPathId, p->archiveFileId,
               p->objectNumber, p->reserved1, p->tagHeaderCount, p->uncompressedSize, p->id, p->size, p->chunkId,
               p->archiveFileOffset, p->objMetaOffset, p->metaOffset);
}

inline void ConvertByteOrder(CSecondaryRecord* s) {
    zqbe::Flip(s->reserved0, s->reserved1, s->archiveFileId, s->reserved2, s->id, s->primaryId,
               s->archiveFileOffset, s->objMetaOffset);
}
