#pragma once
// Incremental ISAM engine of the platform, standing in on SQLite: fixed-length records in a
// data file, each index a sorted key over one segment of the record. A data file and its
// index file are opened and created as a pair through their table definition (ifil); the
// engine writes the file numbers it assigns into the definition, and index k of a table is
// addressed as the table's data file number plus k.
//
// Results: 0 success; every other value is one of the codes below.
#include <cstdint>

// One segment of an index key: bytes [soffset, soffset + slength) of the record.
struct iseg {
    int16_t offset;
    int16_t length;
    int16_t mode;
};
using ISEG = iseg;

// Segment modes. Mode 0 compares the record bytes as stored, as unsigned bytes. The word
// mode makes the segment's first n 4-byte words host-order unsigned integers, so that keys
// of ids and job numbers sort numerically whatever the host's byte order; the bytes behind
// them (a name) still compare as stored.
inline constexpr int16_t kIsamSegBytes = 0;
inline constexpr int16_t kIsamSegHostWordsBase = 0x1000;
constexpr int16_t IsamSegHostWords(int n) { return static_cast<int16_t>(kIsamSegHostWordsBase + n); }

struct iidx {
    int16_t keyLength;     // segment length, + 4 for an index with duplicates
    int16_t keyType;       // 0: fixed-length key
    int16_t duplicates;    // 1: duplicates allowed (the engine appends the record position)
    int16_t nullKey;
    int16_t emptyChar;
    int16_t segmentCount;  // 1: one segment per index
    ISEG* segments;
};
using IIDX = iidx;

struct ifil {
    char const* fileName;   // base name of the pair; the extensions come with the open or create
    int16_t dataFileNo;     // -1: assigned by the engine, written back on open and create
    uint32_t recordLength;  // fixed record length
    uint32_t dataExtent;
    int16_t dataMode;
    int16_t indexCount;
    uint32_t indexExtent;
    int16_t indexMode;
    IIDX* indexes;
};
using IFIL = ifil;

// Codes of the engine.
inline constexpr int16_t kIsamNoError = 0;
inline constexpr int16_t kIsamKeyExists = 2;        // an add met a unique key already stored
inline constexpr int16_t kIsamFileMissing = 12;     // a file of the pair does not exist
inline constexpr int16_t kIsamBadFile = 14;         // a file of the pair is not this table's (or damaged)
inline constexpr int16_t kIsamFileExists = 17;      // a create met an existing file
inline constexpr int16_t kIsamWriteFailed = 37;     // the store refused a write or its sync
inline constexpr int16_t kIsamReadFailed = 36;      // the store could not be read
inline constexpr int16_t kIsamBadFileNumber = 22;   // no open file with that number
inline constexpr int16_t kIsamNoCurrent = 100;      // no current record to rewrite or move from
inline constexpr int16_t kIsamNotFound = 101;       // no record satisfies the request, or the end
inline constexpr int16_t kIsamTooManyFiles = 46;    // more files than the session was started for
inline constexpr int16_t kIsamAlreadyStarted = 125; // a second start of a running session
inline constexpr int16_t kIsamNoSession = 4;        // no session started
inline constexpr int16_t kIsamBadArgument = 10;     // a null definition, record or target

extern "C" {
// Starts the process's session: index buffers, files, sectors per node, data buffers, user
// profile, user id, password, server name (the last four unused by the standalone engine).
int16_t INTISAMX(int32_t bufs, int32_t fils, int32_t sect, int32_t dbufs, int32_t userprof, char* userid, char* userword,
               char* servname);
// Creates the pair base + dataextn and base + indxextn; fails when either exists.
int16_t CREIFILX(IFIL* ifilptr, char* dataextn, char* indxextn, int32_t permmask, char* groupid, char* fileword);
// Opens an existing pair; its index file must describe the same table.
int16_t OPNIFILX(IFIL* ifilptr, char* dataextn, char* indxextn, char* fileword);
int16_t CLIFIL(IFIL* ifilptr);
// Closes every open file and ends the session; 0 also when none was started.
int16_t CLISAM();
int16_t ADDREC(int16_t datno, void* recptr);
// Rewrites the data file's current record (the one read or added last) with the contents.
int16_t RWTREC(int16_t datno, void* recptr);
// Exact read: the record whose key equals target (segment bytes, no position).
int16_t EQLREC(int16_t keyno, void* target, void* recptr);
// The first record whose key is not less than target.
int16_t GTEREC(int16_t keyno, void* target, void* recptr);
int16_t FRSREC(int16_t keyno, void* recptr);
// The record after the current one, in the order of this index.
int16_t NXTREC(int16_t keyno, void* recptr);
// The first record whose key starts with the first siglen bytes of target; NXTSET the next.
int16_t FRSSET(int16_t keyno, void* target, void* recptr, int16_t siglen);
int16_t NXTSET(int16_t keyno, void* recptr);
}

namespace zqcontrol::isam {
// Operation names for zqcontrol::Faults (a fault's code is returned as the engine's code).
inline constexpr char kOpIntIsam[] = "ISAM::INTISAMX";
inline constexpr char kOpOpenFile[] = "ISAM::OPNIFILX";    // detail: the base name
inline constexpr char kOpCreateFile[] = "ISAM::CREIFILX";  // detail: the base name
inline constexpr char kOpAddRecord[] = "ISAM::ADDREC";
inline constexpr char kOpReadRecord[] = "ISAM::read";      // EQL, GTE, FRS, NXT, FRSSET, NXTSET
}  // namespace zqcontrol::isam
