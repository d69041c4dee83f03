// DataMoverBase virtual table: hosts call the data mover through its table of virtual
// operations: each operation must sit in its fixed slot, whether reached through the class
// or through the interface.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "DataMover2/DataMoverBase.h"
#include "tests/support/VirtualSlot.h"
#include "tests/support/ZqTestEnv.h"

namespace {

using zqtest::Slot;

// One row of a slot table: the slot worked out from a member pointer, the slot the operation must
// have, and the label printed when they differ. The tests build whole tables of these and hand
// them to Check.
struct Expect {
    long got;
    long slot;
    char const* name;
};

// Uses EXPECT rather than ASSERT, so a mismatch does not hide the rows after it. If one virtual is
// inserted or dropped, the failures start at the first displaced name and run on from there, which
// points to the place of the change.
void Check(std::initializer_list<Expect> rows) {
    for (Expect const& e : rows) EXPECT_EQ(e.got, e.slot) << e.name;
}

// The movers log as they are made and destroyed.
class DataMoverVirtualTable : public ZqTestEnv {};

// Covers slots 4 to 33. Asking through both types matters because a caller holding an interface
// pointer and one holding the class must land on the same entry. A redeclaration in the class with
// a different signature would get a new slot instead of overriding, and only the class row would
// then show it.
TEST_F(DataMoverVirtualTable, InterfaceSlotsAreTheSameThroughTheInterfaceAndTheClass) {
    using A = DataWriterAHBasedAPI;
    using M = DataMoverBaseTapeCat;
// Expands to two initialisers, so one line fills two rows: BOTH(Init, 4) gives {Slot(&A::Init), 4,
// "Init via interface"} and {Slot(&M::Init), 4, "Init"}. It works only for names with a single
// overload, since a bare member pointer to an overloaded name is ambiguous.
#define BOTH(op, n) {Slot(&A::op), n, #op " via interface"}, {Slot(&M::op), n, #op}
    Check({
        BOTH(Init, 4),
        BOTH(IsValid, 5),
        BOTH(IsSingleInstanced, 6),
        BOTH(Destroy, 7),
        BOTH(EnableMux, 8),
        BOTH(UpdatePerfCounters, 9),
        BOTH(Create, 10),
        BOTH(Write, 11),
        BOTH(WritePipeLineBuffer, 12),
        BOTH(Close, 13),
        BOTH(CommitData, 14),
        BOTH(RegisterForClose, 15),
        BOTH(PollForClose, 16),
        BOTH(setRestartOffset, 17),
        BOTH(SetDmAsAuxCopyWriter, 18),
        BOTH(GetChunkClosePollTimeInSeconds, 19),
        BOTH(removeAllArchFilesMap, 20),
        BOTH(setDmAsInlineAuxCopyWriter, 21),
        BOTH(IsInlineAuxCopyEnabled, 22),
        BOTH(GetInLineAuxCopyInfoList, 23),
        BOTH(GetSizeAndTimeUpdationValues, 24),
        BOTH(BackupExtents, 25),
        BOTH(SetCheckVolumeLock, 26),
        BOTH(InvalidDataWriterAndReleaseMediaResource, 27),
        BOTH(getReservationId, 28),
        BOTH(SISiloSrcVolChunkSwitch, 29),
        BOTH(HandleEverOpenArchFileSize, 30),
        BOTH(GetChunkId, 31),
        BOTH(SetMetaDataString, 32),
        BOTH(setSIDBStoreId, 33),
    });
#undef BOTH
}

// The class's own operations begin at 34, right after the interface's last slot, 33, and run to
// 95. A new virtual in the interface would therefore push all of these down by one, even though
// the class itself had not changed.
TEST_F(DataMoverVirtualTable, OwnSlotsKeepTheirFixedOrder) {
    using M = DataMoverBaseTapeCat;
    using OpenArchive = int (M::*)(DMOpenArchiveParams const&);
    using OpenAuxCopy = int (M::*)(DmAuxCopyOpenChunkArgs const&, std::list<AuxCopyDataInfo>&);
    using ReadAuxRecord = int (M::*)(char*, int, _PIPE_LINE_TAG_HEADER&, DMReadParams&, bool&, bool,
                                     int (*)(void*, CPrimaryRecord const&, bool, unsigned long long), void*);
    using ReadAuxChunk = int (M::*)(char*, DMReadParams&, bool&, bool);
// Serves the names with one overload. Open and ReadForAuxCopy have two each, so their rows are
// written out with a cast to the exact signature and a label that tells the overloads apart. The
// two Open overloads are not neighbours: they sit at 35 and 58.
#define ROW(op, n) {Slot(&M::op), n, #op}
    Check({
        ROW(ReleaseVolume, 34),
        {Slot(static_cast<OpenArchive>(&M::Open)), 35, "Open(DMOpenArchiveParams)"},
        ROW(Seek, 36),
        ROW(Read, 37),
        ROW(ReadOneTagHeaderAndData, 38),
        ROW(RestoreExtents, 39),
        ROW(LockVolume, 40),
        ROW(UnlockVolume, 41),
        ROW(IsInitialized, 42),
        ROW(DrReaderSetAccessPath, 43),
        ROW(DrReaderSetMediaType, 44),
        ROW(DrReaderInitRestoreMedia, 45),
        ROW(DrReaderSetVolumeBlockSize, 46),
        ROW(DrReaderInitCatalogOperation, 47),
        ROW(DrReaderGetChunkInformation, 48),
        ROW(DrReaderSetRestoreChunkInformation, 49),
        ROW(DrReaderIgnoreError, 50),
        ROW(DrReaderReadChunk, 51),
        ROW(DrReaderSetStartingFileMarkerNumber, 52),
        ROW(DrReaderOpen, 53),
        ROW(DrReaderClose, 54),
        ROW(DrReaderGetMetaDataTypeAtFileMarker, 55),
        ROW(DrReaderSetNDMPInformation, 56),
        ROW(GenerateMetadata, 57),
        {Slot(static_cast<OpenAuxCopy>(&M::Open)), 58, "Open(DmAuxCopyOpenChunkArgs)"},
        {Slot(static_cast<ReadAuxRecord>(&M::ReadForAuxCopy)), 59, "ReadForAuxCopy(record)"},
        {Slot(static_cast<ReadAuxChunk>(&M::ReadForAuxCopy)), 60, "ReadForAuxCopy(chunk)"},
        ROW(ReadChunkForIndexFreeRestore, 61),
        ROW(UndoReadTagHeader, 62),
        ROW(CloseForAuxCopy, 63),
        ROW(InitializeDedupDBReconstructorLinkReader, 64),
        ROW(GetDedupDBReconstructorLinks, 65),
        ROW(DeInitializeDedupDBReconstructorLinkReader, 66),
        ROW(resetErrorOccuredFlag, 67),
        ROW(SetQuitFlag, 68),
        ROW(StoreBadChunkInfoInDB, 69),
        ROW(IsChunkCorrupted, 70),
        ROW(InitAuxCopyCorruptedChunkInfo, 71),
        ROW(GetOrigChunkId, 72),
        ROW(CreateMediaObjectSpecific, 73),
        ROW(InitMediaObjectSpecific, 74),
        ROW(DestroyMediaObjectSpecific, 75),
        ROW(OpenArchFileSpecific, 76),
        ROW(WriteChunkHeader, 77),
        ROW(PadChunkHeaderToBlockBoundary, 78),
        ROW(ReadChunkHeader, 79),
        ROW(ReadResidualData, 80),
        ROW(WriteChunkMapTrailer, 81),
        ROW(CloseChunkSpecific, 82),
        ROW(ReadIncrement, 83),
        ROW(LazyCreate, 84),
        ROW(OpenChunkSpecific, 85),
        ROW(CreateChunkSpecific, 86),
        ROW(MarkChunkBadSpecific, 87),
        ROW(FlushDataBuffer, 88),
        ROW(ReadData, 89),
        ROW(checkMediaSpaceAndSpanIfNeeded, 90),
        ROW(SetSeekOffset, 91),
        ROW(initRecallSchemeForSingleInstancingFromReg, 92),
        ROW(CheckQuitFlag, 93),
        ROW(ProcessCorruptedBytes, 94),
        ROW(GetRemainingSpaceInChunk, 95),
    });
#undef ROW
}

// Deleting through the interface must reach the mover's destructor (slots 2 and 3).
struct CountingMover : DataMoverBaseTapeCat {
    // Keeps a reference to the caller's counter, so the counter must outlive the mover.
    explicit CountingMover(int& destroyed) : m_destroyed(destroyed) {}
    // The override keyword makes the build fail if the base destructor stops being virtual.
    ~CountingMover() override { ++m_destroyed; }
    // A reference and not a value, because the count is read after the object holding this member
    // is gone.
    int& m_destroyed;
};

// The static type at the delete is the interface, so the counter rises only if the call is
// dispatched to the derived destructor. Exactly 1 is expected: 0 would mean the derived part was
// skipped, 2 that it was destroyed twice.
TEST_F(DataMoverVirtualTable, DeletingThroughTheInterfaceRunsTheMoversDestructor) {
    int destroyed = 0;
    DataWriterAHBasedAPI* writer = new CountingMover(destroyed);
    delete writer;
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
