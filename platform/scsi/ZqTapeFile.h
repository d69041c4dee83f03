#pragma once
// Cartridge file, version 1: a 64-byte header, then records (a 16-byte header and the
// stored bytes). All numbers big-endian. End of data is the end of the last whole record;
// a torn tail after it is cut by the next write.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CFileInterface;

namespace zqtapelab {

inline constexpr char kTapeMagic[8] = {'Z', 'Q', 'V', 'T', 'A', 'P', 'E', '\0'};
inline constexpr uint16_t kTapeVersion = 1;

// Header flags.
inline constexpr uint16_t kTapeWorm = 0x0001;
inline constexpr uint16_t kTapeWriteProtected = 0x0002;
inline constexpr uint16_t kTapeCleaning = 0x0004;
inline constexpr uint16_t kTapeConvertible = 0x0008;

struct TapeHeader {
    char magic[8];
    uint16_t version;
    uint16_t flags;
    int32_t mediaType;
    int32_t wormValue;
    uint32_t cleaningUses;
    uint64_t capacity;      // bytes of records the cartridge holds
    uint64_t earlyWarning;  // the zone starts this many bytes before the capacity
    char barcode[16];       // NUL-padded
    uint32_t reserved;
    uint32_t crc;           // CRC-32 of the 60 bytes before it
};
static_assert(sizeof(TapeHeader) == 64);
static_assert(offsetof(TapeHeader, version) == 8);
static_assert(offsetof(TapeHeader, flags) == 10);
static_assert(offsetof(TapeHeader, mediaType) == 12);
static_assert(offsetof(TapeHeader, wormValue) == 16);
static_assert(offsetof(TapeHeader, cleaningUses) == 20);
static_assert(offsetof(TapeHeader, capacity) == 24);
static_assert(offsetof(TapeHeader, earlyWarning) == 32);
static_assert(offsetof(TapeHeader, barcode) == 40);
static_assert(offsetof(TapeHeader, reserved) == 56);
static_assert(offsetof(TapeHeader, crc) == 60);

inline constexpr uint8_t kRecordBlock = 1;
inline constexpr uint8_t kRecordMark = 2;
inline constexpr uint8_t kRecordEncrypted = 0x01;

struct RecordHeader {
    uint8_t kind;
    uint8_t flags;
    uint16_t reserved;
    uint32_t storedLength;  // bytes that follow the header
    uint32_t dataLength;    // bytes of the block as written
    uint32_t crc;           // CRC-32 of the 12 bytes before it and the stored bytes
};
static_assert(sizeof(RecordHeader) == 16);
static_assert(offsetof(RecordHeader, storedLength) == 4);
static_assert(offsetof(RecordHeader, dataLength) == 8);
static_assert(offsetof(RecordHeader, crc) == 12);

// An encrypted block stores IV, cipher text and tag (AES-256-GCM).
inline constexpr uint32_t kGcmIvSize = 12;
inline constexpr uint32_t kGcmTagSize = 16;
inline constexpr uint32_t kMaxBlock = 16u << 20;
inline constexpr uint32_t kMaxStored = kMaxBlock + kGcmIvSize + kGcmTagSize;

// The bytes of a header and of a record header as they lie in the file.
std::vector<unsigned char> EncodeHeader(TapeHeader const& header);
std::vector<unsigned char> EncodeRecord(uint8_t kind, uint8_t flags, uint32_t dataLength,
                                        unsigned char const* stored, uint32_t storedLength);
TapeHeader BlankHeader();

struct Record {
    uint64_t offset;  // of its header
    uint8_t kind;
    uint8_t flags;
    uint32_t storedLength;
    uint32_t dataLength;
    uint32_t crc;
    uint64_t End() const { return offset + sizeof(RecordHeader) + storedLength; }
};

// What an index was built against: a file changed since (by another process, a power cut,
// a copy put in its place) differs in one of these.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    int64_t ctimeSec = 0;
    int64_t ctimeNsec = 0;
    bool operator==(FileStamp const&) const = default;
};

// The records of a cartridge file and the file they were read from.
struct TapeIndex {
    FileStamp stamp;
    std::vector<Record> records;
    bool damaged = false;
};

// One open cartridge file. Failures of the file throw ZqTapeHardwareError (4/44h/00h);
// a damaged header throws ZqTapeIncompatibleMedium.
//
// Finding the records means reading every record header, so the process keeps the index of
// the cartridges it used last and takes it up again while the file's stamp and its last
// record header are as the index left them; any other file is scanned again. Reads check
// each record header against the index as well, so a change the stamp could not show (two
// changes within one tick of a coarse file clock) is caught before it is trusted.
class TapeFile {
public:
    // Writes a new cartridge file holding only the header, flushed.
    static void Create(std::string const& path, TapeHeader const& header);
    // Moves a cartridge file (from the shelf into a drive and back) durably; its kept
    // index goes with it when the file is still the one the index was built from.
    static void Move(std::string const& from, std::string const& to);

    TapeFile(std::string const& path, bool writable);
    ~TapeFile();
    TapeFile(TapeFile const&) = delete;
    TapeFile& operator=(TapeFile const&) = delete;

    TapeHeader const& Header() const { return m_header; }
    // Rewrites the header in place and flushes it.
    void WriteHeader(TapeHeader const& header);

    // The whole records; a record whose header cannot be right (unknown kind, lengths that
    // do not fit together or exceed the largest block) ends them and is reported by
    // Damaged().
    std::vector<Record> const& Records() const { return m_index->records; }
    bool Damaged() const { return m_index->damaged; }
    uint64_t DataEnd() const;  // end of the last whole record

    enum class Stored {
        kGood,
        kBadCrc,
        // The record's header is not where the index has it: the file changed behind the
        // index, which has been built again (Records() may differ now).
        kMoved,
    };
    Stored ReadRecord(Record const& r, std::vector<unsigned char>& stored);
    // The stored bytes of a record; false when they cannot be trusted.
    bool ReadStored(Record const& r, std::vector<unsigned char>& stored) {
        return ReadRecord(r, stored) == Stored::kGood;
    }
    // Cuts everything from record index on (a torn tail included) and writes one record
    // there; the file is not flushed. A cut before the end of data whose record is not
    // where the index has it builds the index again and throws: the position the caller
    // chose no longer means what it meant.
    void WriteRecord(size_t index, uint8_t kind, uint8_t flags, uint32_t dataLength, unsigned char const* stored,
                     uint32_t storedLength);
    // Cuts everything from record index on.
    void Truncate(size_t index);
    void Flush();

private:
    FileStamp Stamp();
    void Scan();
    void Rebuild();
    // Whether the record's header lies in the file as the index has it; reads it into head
    // and leaves the file at the record's stored bytes.
    bool HeaderAt(Record const& r, unsigned char (&head)[sizeof(RecordHeader)]);
    // Before a change: an index left by a change that failed half-way is never kept.
    void Changing() { m_bChanging = true; }
    void Changed();
    [[noreturn]] void Fail(char const* what, std::string const& detail);

    std::string m_path;
    std::unique_ptr<CFileInterface> m_file;
    TapeHeader m_header{};
    std::unique_ptr<TapeIndex> m_index;
    bool m_bChanging = false;
    uint64_t m_size = 0;
};

}  // namespace zqtapelab
