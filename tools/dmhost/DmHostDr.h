#pragma once
// The example host's disaster-recovery tool: catalogues a tape or a disk volume into a
// catalogue of its own and restores archive files from it, reading no central-server record.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "tools/dmhost/DmHostSession.h"

namespace dmhost {

class FileWriter;

// An archive file's chunks as the catalogue holds them, in the order a restore reads them,
// with the medium each lies on (a cartridge's barcode or a volume's folder).
struct CataloguedChunks {
    std::vector<AFileChunkMapRec> chunks;
    std::vector<std::string> places;
    std::vector<std::string> cartridges;  // each once, in reading order
    bool onTape = false;
    // A chunk of it is gone from the disk volume it lay on: no catalogue can make it whole.
    bool gone = false;
    // That chunk: its number, its volume, its id (when its volume no longer names it, the least
    // it can be) and what the volume shows of it (empty when nothing there names it any more).
    uint32_t goneSeq = 0;
    std::string goneVolume;
    uint64_t goneChunkId = 0;
    std::string goneWhy;
    // The chunk is still on its volume, but its chunk map is gone or damaged, or its metadata
    // file cut short: goneWhy says so, as the rest of the line after the chunk.
    bool goneDamaged = false;
};

// What the catalogue passes over cartridges saw that the catalogue cannot hold: where each
// cartridge was cut or left unread. Kept beside the catalogue, one pass a line.
using CatalogPasses = std::vector<CDRRestoreUtil::CatalogPassEnd>;

// Whether the catalogue holds the whole archive file: closed, every chunk from the first to the
// last, each once. Else one line naming what is missing and where to look for it; passes, those
// the catalogue was made of, tell where a cartridge was cut or left unread.
int CataloguedWhole(CDRDatabase& db, uint32_t afId, CataloguedChunks& out, HostError& error,
                    CatalogPasses const* passes = nullptr);

// The restore utility as the tool drives it: it reads each chunk's records itself and turns
// the archive file's records into files beneath the restore folder.
class DrTool : public CDRRestoreUtil {
public:
    DrTool(CDRDatabase* db, std::string const& accessPath, int mediaType);
    DrTool(DrTool const&) = delete;
    DrTool& operator=(DrTool const&) = delete;

    // The archive file, only when the catalogue holds it whole; every record must continue the
    // one before it and every chunk hold what the catalogue says.
    bool RestoreOperation(unsigned long aFileId) override;
    // The archive file of that name in the catalogue.
    bool InitializeForRestore(char const* name) override;
    using CDRRestoreUtil::InitializeForRestore;
    using CDRRestoreUtil::RestoreOperation;

    // Where the files go; set before a restore.
    void SetWriter(FileWriter* writer) { m_writer = writer; }
    // Restores from the current file mark of the tape on, archive file by archive file; what
    // the cartridge holds only part of is left out and listed in the summary.
    bool RestoreByFileMarks();

    // Which archive files have a chunk on the cartridge a restore by file marks reads, and
    // whether each ends there.
    void SetEndings(std::map<uint32_t, bool> endings) { m_endings = std::move(endings); }
    // The archive file's cipher, its key opened as a catalogued restore opens it: from the
    // catalogue this tool reads, with the pass phrases the display callback gives. False
    // when it stays shut.
    bool PrepareCipher(uint32_t aFileId, std::unique_ptr<ZqcBlockCipher>& cipher);
    // By file marks: the ciphers of the encrypted archive files the cartridge holds.
    void SetCiphers(std::map<uint32_t, std::unique_ptr<ZqcBlockCipher>> ciphers) { m_fmCiphers = std::move(ciphers); }

    // The failure of the last restore, and what it wrote.
    HostError const& Error() const { return m_error; }
    StreamSummary const& Summary() const { return m_summary; }

private:
    // Reads the chunk the reader stands on and every chunk after it, each record of the
    // archive file (every archive file when 0) to the writer.
    bool ReadChunks(uint64_t aFileId, bool byFileMarks);
    bool Record(char const* record, size_t size);
    // Each record of the archive file continues the one before it, and each record of a stored
    // block (block: the reader's number for it, 0 for none) the one before it in the block; each
    // chunk begins where the one before it ended and holds what the catalogue says.
    bool Continues(_PIPE_LINE_TAG_HEADER const& h, size_t size, uint64_t block);
    // The stored block being read, if any, has ended.
    void BlockEnded();
    bool ChunkBegins();
    bool ChunkEnded();
    std::string Place() const;
    // A read failure's last words for the plain volume chunk being read when its file is
    // shorter than its header and the archive file's data in it: "; F is cut short: ...".
    std::string ChunkFileCut() const;
    // By file marks: the chunk the reader stands in, as its header on the cartridge names it,
    // and its tape file; the tape file alone before a chunk header was read.
    std::string FmPlace() const;
    // By file marks: the tape file the reader probed last, counted from the label's, 0.
    int TapeFileProbed() const;
    // By file marks: 1 when the record is restored, 0 when it is skipped as the rest of what an
    // earlier cartridge began, -1 when it breaks its archive file's sequence.
    int OnThisCartridge(_PIPE_LINE_TAG_HEADER const& h);
    // The file being written goes when its archive file does not end on this cartridge: when
    // the cartridge ends inside it (m_cutAt), or when next, a later archive file, follows it.
    void LeaveCutFile(uint32_t next = 0);
    // By file marks: the cartridge ends inside the chunk the reader stands in.
    void CartridgeCut();
    bool Failed(int64_t code, std::string text);
    // The utility's or the reader's code for a failure of theirs.
    int64_t LastCode() const;

    FileWriter* m_writer = nullptr;
    HostError m_error;
    StreamSummary m_summary;
    // The archive file whose records the last file header began.
    uint32_t m_currentAFile = 0;
    // The catalogued restore's chunks; the one being read; the archive file's bytes read before
    // it and in it; the record number due next.
    CataloguedChunks m_whole;
    size_t m_chunk = 0;
    uint64_t m_before = 0;
    uint64_t m_inChunk = 0;
    uint64_t m_nextSeq = 1;
    // The stored block whose records are being read (0: none) and its record due next.
    uint64_t m_block = 0;
    uint64_t m_blockNextSeq = 0;
    // By file marks: each archive file met, the record due next and whether its records are
    // skipped up to its next file header.
    struct FmArchiveFile {
        uint64_t nextSeq = 0;
        bool skipping = false;
    };
    std::map<uint32_t, FmArchiveFile> m_fm;
    std::map<uint32_t, bool> m_endings;
    // By file marks: the chunk the cartridge ends inside, once its end was met.
    std::string m_cutAt;
    std::map<uint32_t, std::unique_ptr<ZqcBlockCipher>> m_fmCiphers;
    std::vector<char> m_plain;
};

// What the catalogue holds of an archive file.
struct DrArchiveFile {
    uint32_t afId = 0;
    std::string name;
    std::string client;
    bool closed = false;
    bool catalogued = false;  // whole, as a restore needs it
    std::vector<uint32_t> chunks;  // the numbers of its chunks recorded, ascending
    std::string missing;  // when not whole: what is missing, as the restore names it
    // What a restore of it needs may be gone from its volume (missing names it): dr catalog and
    // dr list say so in their status.
    bool lost = false;
    uint32_t encryptionType = 0;
    // Whether the media told it: an archive file of which they gave only the id (the backup
    // of an empty folder leaves only its chunk header) may have been encrypted or not.
    bool encryptionKnown = true;
    // False for one the catalogue holds no record of, known from a pass that read part of it.
    bool recorded = true;
};

struct DrCatalogOptions {
    // A lab tape drive by name (its cartridge is catalogued), a volume's folder, or a disk
    // mount path whose every volume the tape catalogue job reads (with the media's id).
    std::string tapeDrive;
    std::string volume;
    std::string mountPath;
    uint64_t mediaId = 0;
    std::string db;  // folder of the catalogue, its log and its restart point
    unsigned long jobId = 0;
    int startFileMark = 0;
    int endFileMark = 0;
};

// The base path of the catalogue in its folder.
std::string DrCatalogPath(std::string const& db);

// Why a file-mark range holds no file mark to read (the end before the start, or before the
// first file mark past the label); empty when it holds one.
std::string EmptyFileMarkRange(int startFileMark, int endFileMark);

// Catalogues the volume into the catalogue of the folder (created when missing); what the
// catalogue then holds goes to found, and to leftOut a line for each chunk read in part
// only (the cartridge ends inside it), which no catalogue holds; to empty each volume of a
// mount path passed over as holding no archive file. Each of these commands names to notice
// what it cannot read of the passes kept beside the catalogue.
int DrCatalog(DrCatalogOptions const& options, std::vector<DrArchiveFile>& found, HostError& error,
              std::vector<std::string>* leftOut = nullptr, std::vector<std::string>* empty = nullptr,
              Notice const& notice = {});
int DrList(std::string const& db, std::vector<DrArchiveFile>& out, HostError& error, Notice const& notice = {});
// The catalogue of the folder as the central server's capture files in another; the files
// written go to files.
int DrExport(std::string const& db, std::string const& to, std::list<std::string>& files, HostError& error);

struct DrRestoreOptions {
    std::string db;
    uint32_t afId = 0;
    std::string name;
    std::string to;
    // The lab drive a tape chunk is read in; a volume prompt puts the cartridge into it.
    std::string tapeDrive;
    // Pass phrases, one a line, for archive files whose keys need one.
    std::string passPhraseFile;
    // The user moves the cartridges: a volume prompt waits for ENTER.
    bool ask = false;
    // From the cartridge in the drive, file mark by file mark, without the catalogue.
    bool byFileMarks = false;
    // Each message of the utility to its user (prompts and progress), as the text it shows.
    std::function<void(std::string const& text, int kind)> show;
};

int DrRestore(DrRestoreOptions const& options, StreamSummary& summary, HostError& error, Notice const& notice = {});

}  // namespace dmhost
