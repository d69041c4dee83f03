#include "tape_catalog/TapeCatHelper.h"

// The export of a catalogue as capture files.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "DR/DRDatabase.h"
#include "common/DurableFile.h"
#include "platform/base/YjError.h"
#include "platform/base/YjFile.h"
#include "platform/base/YjString.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "tape_catalog/MediaCatalogInfo.h"
#include "tape_catalog/TapeCatRecords.h"
#include "tape_catalog/TapeCatRows.h"
#include "tape_catalog/ZqTapeCatalog.h"

namespace {

constexpr char kExport[] = "TapeCatHelper::CreateMetadataFiles";
constexpr char kCreateCapture[] = "TapeCatHelper::CreateCaptureFiles";
constexpr char kWriteRow[] = "TapeCatHelper::writeDBRecInFile";
constexpr char kWriteCompanion[] = "TapeCatHelper::writeAsciRecInFile";
constexpr char kListTrailers[] = "TapeCatHelper::AppendCMTfilesToList";

constexpr char kMediaInfo[] = "TapeCatMediaInfo";
constexpr char kCompanionSuffix[] = ".txt";
constexpr char kMediaInfoEnd[] = "\r\n\r\n";
// Capture names in the order their files are created.
constexpr char const* kCaptureNames[] = {"APP_Ardmesh",      "APP_Client",   "APP_Application", "archFile",
                                         "archChunkMapping", "archChunk",    "MMVolume",        "MMMedia",
                                         "JMBkpStats",       "archFileCopy", kMediaInfo};
// Left in the capture folder by the catalogue pass and handed on with the capture files.
constexpr char const* kPassFiles[] = {"CHUNKMAP_TRAILER", "MEDIA_LABEL"};

// Capture paths are held in buffers of this size, NUL included. A longer path is refused,
// never cut: a cut name can name, and remove, another file.
constexpr size_t kPathBuffer = 1024;
// Rows and companions hold key texts: for this host's user alone.
constexpr uint32_t kCaptureFileMode = 0600;

constexpr int kOpenCompanion =
    CFileInterface::kOpenReadWrite | CFileInterface::kOpenCreate | CFileInterface::kOpenTruncate;
constexpr int kOpenAppend = CFileInterface::kOpenSetReadWrite | CFileInterface::kOpenCreate;
constexpr int kOpenCompanionKept =
    CFileInterface::kOpenWriteOnly | CFileInterface::kOpenLargeFile | CFileInterface::kOpenCreate;

// Numbers of the media-information messages' properties.
constexpr uint32_t kEntryTypeCheck = 0x0A490073;
constexpr uint32_t kListTypeCheck = 0x0A00002A;
constexpr uint32_t kListPropertyCheck = 0x00E01DA5;

std::string ErrorText(CYjError const& e) { return e.Detail() ? e.Detail()->text : std::string(); }
unsigned long ErrorCode(CYjError const& e) { return static_cast<unsigned long>(FXErrorUtil::Number(e)); }

// directory + name + suffix; false when it does not fit the loader's path buffer.
bool CapturePath(char const* directory, char const* name, char const* suffix, std::string& path) {
    path.assign(directory).append(name).append(suffix);
    return path.size() < kPathBuffer;
}

std::unique_ptr<CFileInterface> LocalFile() {
    return std::unique_ptr<CFileInterface>(CFileInterface::GetFileInterfaceInstance(CFSInitParams{}));
}

CYjError NoInterface(std::string const& path) {
    return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOMEM, "No file interface for [%s]", path.c_str());
}

CYjError OpenFile(std::unique_ptr<CFileInterface>& file, std::string const& path, int flags) {
    file = LocalFile();
    if (!file) return NoInterface(path);
    return file->Open(path.c_str(), flags, static_cast<int>(kCaptureFileMode));
}

// A file that is not there is removed already.
CYjError RemoveFile(std::string const& path) {
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams{}));
    if (!fs) return NoInterface(path);
    CYjError const e = fs->DeleteFile(path.c_str());
    return e.IsError() && FXErrorUtil::IsErrNo(e, ENOENT) ? CYjError::Success() : e;
}

// Makes what the file holds durable.
CYjError SyncFile(std::string const& path) {
    std::unique_ptr<CFileInterface> file;
    CYjError e = OpenFile(file, path, CFileInterface::kOpenSetRead);
    if (!e.IsError()) e = file->Flush();
    if (file) {
        CYjError const closed = file->Close();
        if (!e.IsError()) e = closed;
    }
    return e;
}

// Looks through the row file for a stored row with the duplicate key of key; a short row at
// the end ends the file.
template <class Row>
CYjError FindRow(std::string const& path, Row const& key, bool& found) {
    found = false;
    std::unique_ptr<CFileInterface> file;
    if (CYjError e = OpenFile(file, path, CFileInterface::kOpenSetRead); e.IsError()) return e;
    for (;;) {
        tapecat::StoredRow<Row> stored;
        uint32_t got = 0;
        if (CYjError e = file->Read(stored.bytes(), stored.size(), &got); e.IsError()) {
            (void)file->Close();
            return e;
        }
        if (got < stored.size()) break;
        if (tapecat::SameKey(stored.row(), key)) {
            found = true;
            break;
        }
    }
    return file->Close();
}

// The duplicate scan of a row file, its rows read as the name's own type; names without a
// duplicate key are not scanned.
CYjError FindStoredRow(std::string const& path, char const* name, void const* key, bool& found) {
    found = false;
    auto scan = [&](auto const* row) { return FindRow(path, *row, found); };
    if (std::strcmp(name, "APP_Client") == 0) return scan(static_cast<APP_Client_t const*>(key));
    if (std::strcmp(name, "APP_Ardmesh") == 0) return scan(static_cast<APP_Ardmesh_t const*>(key));
    if (std::strcmp(name, "MMVolume") == 0) return scan(static_cast<MMVolume_t const*>(key));
    if (std::strcmp(name, "MMMedia") == 0) return scan(static_cast<MMMedia_t const*>(key));
    if (std::strcmp(name, "APP_Application") == 0) return scan(static_cast<APP_Application_t const*>(key));
    return CYjError::Success();
}

// One export over an open catalogue: the rows of each archive file as it comes, the
// media-information entries gathered for the end.
class CaptureRun {
public:
    CaptureRun(TapeCatHelper& helper, CDRDatabase& db, EvDebug& log, long long jobId, std::string const& directory)
        : m_helper(helper), m_db(db), m_log(log), m_jobId(jobId), m_directory(directory) {}

    bool ArchiveFile(AFileMetaDataRec const& af);
    bool WriteMediaInfo();
    // Logs the failure and keeps it as the helper's error; false.
    bool Fail(unsigned long code, std::string const& text);

private:
    // The archive file's chunks, their bytes counted for its copy's row.
    struct CopyTotals {
        uint32_t count = 0;
        uint64_t physical = 0;
        uint64_t logical = 0;
    };
    // The client, application and archive file rows.
    bool ArchiveFileRows(AFileMetaDataRec const& af);
    // A chunk mapping row for each chunk of the archive file, and each chunk's own row once.
    bool ChunkRows(AFileMetaDataRec const& af, CopyTotals& totals);
    // The volume row of the chunk's medium, and its media row once.
    bool MediumRows(ChunkInfoRec& chunk, OMLDataRec& label);
    // The copy, job and admin domain rows that close the archive file.
    bool CopyRows(AFileMetaDataRec const& af, CopyTotals const& totals);
    // One row under its name; a row that cannot be written fails the export (the write set the error).
    template <class T>
    bool Row(char const* name, T& row, int scan);
    bool Entry(AFileMetaDataRec const& af);
    // The media id of the medium's row: the helper's media id for the first medium of the
    // run, counted on by one for each further medium, so that no two media share a row key
    // (from 1 when the helper has none).
    int64_t MediaRowId(std::string const& mediaIdText) const;

    TapeCatHelper& m_helper;
    CDRDatabase& m_db;
    EvDebug& m_log;
    long long m_jobId;
    std::string const& m_directory;

    std::map<uint64_t, uint64_t> m_chunks;    // chunk id -> archive file that first referenced it
    std::map<std::string, uint64_t> m_media;  // media id text -> ordinal of first appearance
    uint64_t m_mediaOrdinal = 0;
    std::map<uint32_t, int> m_jobs;
    std::list<MediaManager::MediaCatalogInfoResp> m_entries;
    std::string m_adminDomainText;  // of the last label read, kept across archive files

    // Of the current archive file.
    uint64_t m_firstChunk = 0;
    uint64_t m_lastChunk = 0;
    uint32_t m_firstFileMark = 0;
    uint32_t m_lastFileMark = 0;
    uint32_t m_firstSeqNo = 0;
    uint32_t m_lastSeqNo = 0;
    std::string m_lastMediaId;
    std::string m_lastAccessPath;
    uint64_t m_lastPhysicalSize = 0;
};

bool CaptureRun::Fail(unsigned long code, std::string const& text) {
    m_log.DebugLvl(kExport, -1, m_jobId, "%s", text.c_str());
    m_helper.SetError(code, text);
    return false;
}

template <class T>
bool CaptureRun::Row(char const* name, T& row, int scan) {
    if (m_helper.writeDBRecInFile(m_directory.c_str(), name, &row, &row, scan)) return true;
    std::string const text = std::string("Failed to write a row of ") + name + ", error=" + m_helper.getErrorText();
    m_log.DebugLvl(kExport, -1, m_jobId, "%s", text.c_str());
    m_helper.SetError(m_helper.getErrorCode(), text);
    return false;
}

bool CaptureRun::ArchiveFile(AFileMetaDataRec const& af) {
    CopyTotals totals;
    return ArchiveFileRows(af) && ChunkRows(af, totals) && CopyRows(af, totals) && Entry(af);
}

bool CaptureRun::ArchiveFileRows(AFileMetaDataRec const& af) {
    {
        auto client = std::make_unique<APP_Client_t>();
        // A name that does not convert would give the zero row that stands for every such client.
        if (!tapecat::FillClient(*client, af))
            return Fail(TapeCatErr::kCatalog,
                        "The client name of AFID [" + std::to_string(af.aFileId) + "] is not valid UTF-8");
        if (!Row("APP_Client", *client, 1)) return false;
    }
    {
        auto application = std::make_unique<APP_Application_t>();
        tapecat::FillApplication(*application, af);
        if (!Row("APP_Application", *application, 1)) return false;
    }
    {
        auto file = std::make_unique<ArchFile_t>();
        tapecat::FillArchFile(*file, af);
        if (!Row("archFile", *file, 0)) return false;
    }
    return true;
}

bool CaptureRun::ChunkRows(AFileMetaDataRec const& af, CopyTotals& totals) {
    std::list<AFileChunkMapRec> maps;
    m_firstChunk = m_lastChunk = 0;
    m_firstFileMark = m_lastFileMark = m_firstSeqNo = m_lastSeqNo = 0;
    m_lastMediaId.clear();
    m_lastAccessPath.clear();
    m_lastPhysicalSize = 0;
    int const rc = m_db.GetChunksToRestore(af.aFileId, &maps);
    // An archive file without a chunk (the backup of an empty folder, or one whose chunks the
    // catalogue does not hold) is exported as such: no chunk rows, and its copy counts none.
    if (rc == kDrDbNotFound) return true;
    if (rc != kDrDbOk)
        return Fail(TapeCatErr::kCatalog,
                    "Failed to get chuks for AFID [" + std::to_string(af.aFileId) + "] from catalog database");
    m_firstChunk = DrWords64(maps.front().chunkIdHigh, maps.front().chunkIdLow);
    m_lastChunk = DrWords64(maps.back().chunkIdHigh, maps.back().chunkIdLow);
    auto chunk = std::make_unique<ChunkInfoRec>();
    auto label = std::make_unique<OMLDataRec>();
    for (AFileChunkMapRec const& map : maps) {
        *chunk = ChunkInfoRec{};
        if (m_db.GetChunkData(chunk.get(), map.chunkIdLow, map.chunkIdHigh, af.aFileId, map.seqNo) != kDrDbOk)
            return Fail(TapeCatErr::kCatalog, "Failed to get chunk info from catalog database");

        auto mapping = std::make_unique<ArchChunkMapping_t>();
        tapecat::FillChunkMapping(*mapping, af, map, *chunk);
        if (!Row("archChunkMapping", *mapping, 0)) return false;
        totals.physical += mapping->physicalSize;
        totals.logical += mapping->logicalSize;
        if (mapping->chunkId == m_firstChunk) {
            m_firstFileMark = chunk->fileMarkNumber;
            m_firstSeqNo = map.seqNo;
        }
        if (mapping->chunkId == m_lastChunk) {
            m_lastFileMark = chunk->fileMarkNumber;
            m_lastSeqNo = map.seqNo;
        }
        ++totals.count;

        uint64_t const chunkKey = DrWords64(chunk->chunkIdHigh, chunk->chunkIdLow);
        m_lastAccessPath = FieldText(chunk->diskAccessPath);
        m_lastPhysicalSize = DrWords64(chunk->physicalSizeHigh, chunk->physicalSizeLow);
        if (m_chunks.find(chunkKey) == m_chunks.end()) {
            auto row = std::make_unique<ArchChunk_t>();
            tapecat::FillChunk(*row, af, *chunk);
            if (!Row("archChunk", *row, 0)) return false;
            m_chunks.emplace(chunkKey, af.aFileId);
        }

        if (!MediumRows(*chunk, *label)) return false;
    }
    return true;
}

bool CaptureRun::MediumRows(ChunkInfoRec& chunk, OMLDataRec& label) {
    label = OMLDataRec{};
    if (m_db.GetOMLDataInfo(chunk.mediaId, &label) != kDrDbOk)
        return Fail(TapeCatErr::kCatalog, "Failed to get OML info from catalog database");
    m_adminDomainText = FieldText(label.adminDomainId);
    {
        auto volume = std::make_unique<MMVolume_t>();
        tapecat::FillVolume(*volume, chunk, label);
        if (!Row("MMVolume", *volume, 1)) return false;
    }
    m_lastMediaId = FieldText(label.mediaId);
    if (m_media.find(m_lastMediaId) == m_media.end()) {
        m_media.emplace(m_lastMediaId, ++m_mediaOrdinal);
        int64_t const rowId = MediaRowId(m_lastMediaId);
        if (rowId > INT32_MAX)
            return Fail(TapeCatErr::kCatalog, "No media id is left for media [" + m_lastMediaId + "]");
        auto media = std::make_unique<MMMedia_t>();
        tapecat::FillMedia(*media, static_cast<int>(rowId), label);
        if (!Row("MMMedia", *media, 0)) return false;
    }
    return true;
}

bool CaptureRun::CopyRows(AFileMetaDataRec const& af, CopyTotals const& totals) {
    {
        auto copy = std::make_unique<ArchFileCopy_t>();
        if (!tapecat::FillFileCopy(*copy, af, totals.count, totals.physical, totals.logical))
            return Fail(TapeCatErr::kCatalog,
                        "The data key text of AFID [" + std::to_string(af.aFileId) + "] does not fit its row");
        if (!Row("archFileCopy", *copy, 1)) return false;
    }
    // An archive file of application type 1 whose job is not known yet gets no row: only
    // other types' jobs are counted.
    uint32_t const job = af.createJobIdLow;
    if (m_jobs.find(job) == m_jobs.end() && af.appType != 1) {
        auto stats = std::make_unique<JMBkpStats_t>();
        tapecat::FillBkpStats(*stats, af);
        if (!Row("JMBkpStats", *stats, 1)) return false;
        m_jobs.emplace(job, 2);
    }
    {
        auto domain = std::make_unique<APP_Ardmesh_t>();
        tapecat::FillArdmesh(*domain, m_adminDomainText.c_str());
        if (!Row("APP_Ardmesh", *domain, 1)) return false;
    }
    return true;
}

int64_t CaptureRun::MediaRowId(std::string const& mediaIdText) const {
    int64_t const first = m_helper.GetMediaId() != 0 ? m_helper.GetMediaId() : 1;
    return first + static_cast<int64_t>(m_media.at(mediaIdText)) - 1;
}

bool CaptureRun::Entry(AFileMetaDataRec const& af) {
    struct Property {
        int property;
        int tag;
        uint32_t check;
        std::variant<int64_t, std::string> value;
    };
    auto const s32 = [](uint32_t v) { return int64_t{static_cast<int32_t>(v)}; };
    Property const properties[] = {
        {1, 1, 0x0013101F, int64_t{static_cast<uint32_t>(m_helper.GetMediaId())}},
        {2, 2, 0x00B304F6, FieldText(af.clientName)},
        {3, 6, 0x00652909, FieldText(af.aFileName)},
        {4, 10, 0x005733AD, int64_t{af.aFileId}},
        {5, 11, 0x0009A9B8, int64_t{af.createJobIdLow}},
        {6, 12, 0x008B7F1C, s32(af.appId)},
        {7, 13, 0x00AD84FB, s32(af.appType)},
        {8, 14, 0x00AB7EE2, s32(af.backupLevel)},
        {10, 19, 0x00538BAF, s32(af.backupTime)},
        {11, 20, 0x00533DE8, int64_t{af.isAFileClosed != 0 ? 1 : 0}},
        {12, 21, 0x0092A0FE, m_lastMediaId},
        {13, 25, 0x00255269, int64_t{m_firstFileMark}},
        {14, 26, 0x002EB049, m_lastAccessPath},
        {15, 30, 0x000336C4, s32(af.aGroupId)},
        {17, 35, 0x00D4DC99, s32(af.copyId)},
        {19, 40, 0x005E594C, s32(af.fileType)},
        {20, 41, 0x00067FA8, FieldText(af.productVersion)},
        {21, 45, 0x005DAA13, static_cast<int64_t>(m_lastPhysicalSize)},
        {22, 46, 0x00C5E56B, int64_t{1}},
        {23, 47, 0x00DC8F57, int64_t{std::atol(m_adminDomainText.c_str())}},
        {25, 52, 0x007AA959, static_cast<int64_t>(m_firstChunk)},
        {26, 53, 0x007FA612, static_cast<int64_t>(m_lastChunk)},
        {29, 56, 0x001F36B4, int64_t{m_firstFileMark}},
        {30, 57, 0x009B3EDB, int64_t{m_lastFileMark}},
        {31, 58, 0x00682600, int64_t{m_helper.HasEndOfTapeReached() ? 1 : 0}},
        {27, 54, 0x00A6A215, int64_t{m_firstSeqNo}},
        {28, 55, 0x0090E34E, int64_t{m_lastSeqNo}},
    };
    MediaManager::MediaCatalogInfoResp entry;
    for (Property const& p : properties) {
        int const rc =
            std::holds_alternative<int64_t>(p.value)
                ? entry.setint64(p.property, p.tag, std::get<int64_t>(p.value), kEntryTypeCheck, p.check)
                : entry.setstring(p.property, p.tag, std::get<std::string>(p.value), kEntryTypeCheck, p.check);
        if (rc != 0)
            return Fail(TapeCatErr::kCatalog, "Failed to set property " + std::to_string(p.property) +
                                                  " of the media info of AFID [" + std::to_string(af.aFileId) + "]");
    }
    m_entries.push_back(entry);
    return true;
}

bool CaptureRun::WriteMediaInfo() {
    MediaManager::MediaCatalogInfoRespList list;
    std::string xml;
    if (list.setlistobject(1, 1, m_entries, kListTypeCheck, kListPropertyCheck) != 0 || list.serialize(xml, false) != 0)
        return Fail(TapeCatErr::kCatalog, "Failed to serialize the media info.");
    m_log.DebugLvl(kExport, 0, m_jobId, "Writing the below XML string to the %s file:", kMediaInfo);
    m_log.DebugLvl(kExport, 0, m_jobId, "%s", xml.c_str());
    if (m_helper.writeAsciRecInFile(m_directory.c_str(), kMediaInfo, xml.c_str())) return true;
    return Fail(m_helper.getErrorCode(), std::string("Failed to write the ") + kMediaInfo + " file: " +
                                             m_helper.getErrorText());
}

// Makes every capture file and the folder's entries durable, so that success is never
// reported for rows a power cut could still take.
CYjError SyncCapture(std::string const& directory) {
    std::string path;
    for (char const* name : kCaptureNames) {
        for (char const* suffix : {"", kCompanionSuffix}) {
            if (!CapturePath(directory.c_str(), name, suffix, path))
                return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENAMETOOLONG, "Capture path too long [%s]",
                                               path.c_str());
            bool exists = false;
            if (CYjError e = CYjPath::Exists(path.c_str(), exists); e.IsError()) return e;
            if (!exists) continue;
            if (CYjError e = SyncFile(path); e.IsError()) return e;
        }
    }
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams{}));
    if (!fs) return NoInterface(directory);
    return fs->FlushDirectory(directory.c_str());
}

// Removes every capture file of the folder, rows and companions; what cannot be removed is logged.
void RemoveCapture(EvDebug& log, long long jobId, std::string const& directory) {
    std::string path;
    for (char const* name : kCaptureNames)
        for (char const* suffix : {"", kCompanionSuffix}) {
            if (!CapturePath(directory.c_str(), name, suffix, path)) continue;
            if (CYjError const e = RemoveFile(path); e.IsError())
                log.DebugLvl(kExport, -1, jobId, "Failed to remove file %s, error=%s", path.c_str(),
                             ErrorText(e).c_str());
        }
}

}  // namespace

bool TapeCatHelper::CreateMetadataFiles(std::string directory) {
    long long const jobId = static_cast<long long>(m_jobId);
    auto refuse = [&](unsigned long code, std::string const& text) {
        m_log.DebugLvl(kExport, -1, jobId, "%s", text.c_str());
        SetError(code, text);
        return false;
    };
    if (m_catalogDbName.empty())
        return refuse(TapeCatErr::kInput, "Catalog database name is not set. Cannot capture the metadata.");
    if (directory.empty()) return refuse(TapeCatErr::kInput, "Empty metadata capture path passed");

    auto dropDatabase = [&] {
        if (m_ownsDatabase) delete m_database;
        m_database = nullptr;
        m_ownsDatabase = true;
    };
    if (m_database) {
        m_log.DebugLvl(kExport, -1, jobId, "WARNING: A database instance is still active. Closing and continuing...");
        dropDatabase();
    }
    m_database = new CDRDatabase;
    m_ownsDatabase = true;
    if (!m_database->Init(m_catalogDbName))
        return refuse(TapeCatErr::kCatalog,
                      "Failed to initialize the database instance. Catalog DB Name[" + m_catalogDbName + "]");

    if (directory.back() != '/') directory += '/';
    // Refused before anything is removed: every capture path must fit the loader's buffer.
    std::string longest;
    for (char const* name : kCaptureNames)
        if (!CapturePath(directory.c_str(), name, kCompanionSuffix, longest)) {
            dropDatabase();
            return refuse(TapeCatErr::kInput, "Metadata capture path too long [" + directory + "]");
        }
    SetError(0, "");
    m_metadataFiles.clear();
    AppendCMTfilesToList(directory);
    for (char const* name : kCaptureNames) (void)CreateCaptureFile(directory, name);
    // A failed export leaves none of its files: rows without their media information would
    // pass for an export of part of the catalogue.
    auto failed = [&] {
        dropDatabase();
        RemoveCapture(m_log, jobId, directory);
        m_metadataFiles.clear();
        return false;
    };
    if (m_errorCode != 0) {
        m_log.DebugLvl(kExport, -1, jobId, "An error occurred while creating metadata files. ErrCode[%lu]",
                       static_cast<unsigned long>(m_errorCode));
        return failed();
    }

    CaptureRun run(*this, *m_database, m_log, jobId, directory);
    auto af = std::make_unique<AFileMetaDataRec>();
    bool found = false;
    if (m_database->GetFirstAFileMetaDataRecord(af.get(), found) != kDrDbOk) {
        run.Fail(TapeCatErr::kCatalog, "Failed to get first AF info from catalog database");
        return failed();
    }
    while (found) {
        if (!run.ArchiveFile(*af)) return failed();
        if (m_database->GetNextAFileMetaDataRecord(af.get(), found) != kDrDbOk) {
            run.Fail(TapeCatErr::kCatalog, "Failed to get next AF info from catalog database");
            return failed();
        }
    }
    if (!run.WriteMediaInfo()) return failed();
    if (CYjError e = SyncCapture(directory); e.IsError()) {
        run.Fail(ErrorCode(e), "Failed to make the metadata files durable, error=" + ErrorText(e));
        return failed();
    }
    return true;
}

bool TapeCatHelper::CreateCaptureFile(std::string directory, std::string name) {
    long long const jobId = static_cast<long long>(m_jobId);
    std::string rowPath;
    std::string companion;
    if (!CapturePath(directory.c_str(), name.c_str(), "", rowPath) ||
        !CapturePath(directory.c_str(), name.c_str(), kCompanionSuffix, companion)) {
        m_log.DebugLvl(kCreateCapture, -1, jobId, "Path of file %s.txt too long", name.c_str());
        SetError(TapeCatErr::kInput, "Capture path too long [" + companion + "]");
        return false;
    }
    // A row file left from an earlier run would receive this run's rows behind its own.
    CYjError e = RemoveFile(rowPath);
    if (!e.IsError()) e = RemoveFile(companion);
    CYjFile file;
    if (!e.IsError()) e = file.Open(companion.c_str(), kOpenCompanion, kCaptureFileMode);
    if (!e.IsError()) e = file.Close();
    if (e.IsError()) {
        std::string const text = "Failed to create file " + name + ".txt, error=" + ErrorText(e);
        m_log.DebugLvl(kCreateCapture, -1, jobId, "%s", text.c_str());
        SetError(ErrorCode(e), text);
        return false;
    }
    m_metadataFiles.push_back(companion);
    return true;
}

void TapeCatHelper::AppendCMTfilesToList(std::string directory) {
    // A listing that fails leaves the trailer copies and the label out of the list: that is
    // the export's error, not a shorter list.
    auto failed = [&](CYjError const& e) {
        std::string const text = "Failed to list folder " + directory + ", error=" + ErrorText(e);
        m_log.DebugLvl(kListTrailers, -1, static_cast<long long>(m_jobId), "%s", text.c_str());
        SetError(ErrorCode(e), text);
    };
    CYjDirectory folder;
    if (CYjError e = folder.Open(directory.c_str(), "*"); e.IsError()) return failed(e);
    for (;;) {
        SYjDirEntry entry;
        bool end = false;
        if (CYjError e = folder.GetEntry(&entry, &end); e.IsError()) {
            folder.Close();
            return failed(e);
        }
        if (end) break;
        std::string const name = entry.m_Name.c_str();
        for (char const* kept : kPassFiles)
            if (name.find(kept) != std::string::npos) {
                m_metadataFiles.push_back(directory + name);
                break;
            }
    }
    folder.Close();
}

template <class T>
bool TapeCatHelper::writeDBRecInFile(char const* directory, char const* name, T* row, void* key, int scan) {
    long long const jobId = static_cast<long long>(m_jobId);
    auto failed = [&](unsigned long code, std::string const& text) {
        m_log.DebugLvl(kWriteRow, -1, jobId, "%s", text.c_str());
        SetError(code, text);
        return false;
    };
    if (!directory || !name || !row) return failed(TapeCatErr::kInput, "No capture folder, name or row");
    std::string rowPath;
    std::string companion;
    if (!CapturePath(directory, name, "", rowPath) || !CapturePath(directory, name, kCompanionSuffix, companion))
        return failed(TapeCatErr::kInput, "Capture path too long [" + companion + "]");

    bool exists = false;
    if (CYjError e = CYjPath::Exists(rowPath.c_str(), exists); e.IsError()) return failed(ErrorCode(e), ErrorText(e));
    if (!exists) {
        // The companion comes back with the first row.
        (void)RemoveFile(rowPath);
        (void)RemoveFile(companion);
    } else if (scan != 0 && key) {
        bool found = false;
        if (CYjError e = FindStoredRow(rowPath, name, key, found); e.IsError())
            return failed(ErrorCode(e), ErrorText(e));
        if (found) return true;
    }

    std::unique_ptr<CFileInterface> file;
    CYjError e = OpenFile(file, rowPath, kOpenAppend);
    uint64_t end = 0;
    if (!e.IsError()) e = file->Seek(0, 2, &end);
    if (!e.IsError()) e = WriteAll(*file, row, sizeof(T));
    if (file) {
        CYjError const closed = file->Close();
        if (!e.IsError()) e = closed;
    }
    if (e.IsError()) return failed(ErrorCode(e), ErrorText(e));
    return writeAsciRecInFile(directory, name, key);
}

bool TapeCatHelper::writeAsciRecInFile(char const* directory, char const* name, void const* text) {
    long long const jobId = static_cast<long long>(m_jobId);
    if (!directory || !name) {
        SetError(TapeCatErr::kInput, "No capture folder or name");
        return false;
    }
    std::string companion;
    if (!CapturePath(directory, name, kCompanionSuffix, companion)) {
        m_log.DebugLvl(kWriteCompanion, -1, jobId, "Path of file %s.txt too long", name);
        SetError(TapeCatErr::kInput, "Capture path too long [" + companion + "]");
        return false;
    }
    bool const mediaInfo = std::strcmp(name, kMediaInfo) == 0;
    std::unique_ptr<CFileInterface> file;
    CYjError e = OpenFile(file, companion, mediaInfo ? CFileInterface::kOpenSetCreateWrite : kOpenCompanionKept);
    if (!e.IsError() && mediaInfo) {
        std::string content = text ? static_cast<char const*>(text) : "";
        content += kMediaInfoEnd;
        e = WriteAll(*file, content.data(), content.size());
    }
    if (file) {
        CYjError const closed = file->Close();
        if (!e.IsError()) e = closed;
    }
    if (e.IsError()) {
        std::string const why = "Failed to write file " + companion + ", error=" + ErrorText(e);
        m_log.DebugLvl(kWriteCompanion, -1, jobId, "%s", why.c_str());
        SetError(ErrorCode(e), why);
        return false;
    }
    return true;
}

template bool TapeCatHelper::writeDBRecInFile<APP_Ardmesh_t>(char const*, char const*, APP_Ardmesh_t*, void*, int);
template bool TapeCatHelper::writeDBRecInFile<APP_Client_t>(char const*, char const*, APP_Client_t*, void*, int);
template bool TapeCatHelper::writeDBRecInFile<APP_Application_t>(char const*, char const*, APP_Application_t*, void*,
                                                                 int);
template bool TapeCatHelper::writeDBRecInFile<ArchFile_t>(char const*, char const*, ArchFile_t*, void*, int);
template bool TapeCatHelper::writeDBRecInFile<ArchChunkMapping_t>(char const*, char const*, ArchChunkMapping_t*, void*,
                                                                  int);
template bool TapeCatHelper::writeDBRecInFile<ArchChunk_t>(char const*, char const*, ArchChunk_t*, void*, int);
template bool TapeCatHelper::writeDBRecInFile<MMVolume_t>(char const*, char const*, MMVolume_t*, void*, int);
template bool TapeCatHelper::writeDBRecInFile<MMMedia_t>(char const*, char const*, MMMedia_t*, void*, int);
template bool TapeCatHelper::writeDBRecInFile<JMBkpStats_t>(char const*, char const*, JMBkpStats_t*, void*, int);
template bool TapeCatHelper::writeDBRecInFile<ArchFileCopy_t>(char const*, char const*, ArchFileCopy_t*, void*, int);
