// The disaster-recovery tool's reading of an archive file: the check of each record of its
// chunks, on a cartridge or a volume, and the records handed on to the files they make.
#include "tools/dmhost/DmHostDr.h"

#include <cstring>
#include <filesystem>
#include <memory>

#include "DataMover2/DataMoverParams.h"
#include "DataMover2/DrReaderMetaData.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/crypto/Zqc.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "tools/dmhost/DmHostDrShared.h"
#include "tools/dmhost/DmHostFiles.h"
#include "tools/dmhost/DmHostKeys.h"

namespace dmhost {

DrTool::DrTool(CDRDatabase* db, std::string const& accessPath, int mediaType)
    : CDRRestoreUtil(db, const_cast<char*>(accessPath.c_str()), mediaType) {}

// Turns the name into the catalogue's id and hands over to the overload that takes an id; false,
// with a log line, when the name is missing, too long or not catalogued.
bool DrTool::InitializeForRestore(char const* name) {
    if (!m_pDatabase || !name || !*name) return false;
    auto rec = std::make_unique<AFileMetaDataRec>();
    // The catalogue keeps the name in a fixed array with its closing null, so a name of sizeof
    // characters or more can match no record and is refused before the lookup.
    if (std::strlen(name) >= sizeof rec->aFileName) {
        m_log.Debug("DrTool::InitializeForRestore", "No archive file name is as long as [%s]", name);
        return false;
    }
    // The lookup takes a writable char pointer, so it gets a copy and the caller's name stays
    // untouched.
    std::string text = name;
    if (int const rc = m_pDatabase->GetAFileMetaDataInfo(text.data(), rec.get()); rc != kDrDbOk) {
        m_log.Debug("DrTool::InitializeForRestore", "No archive file named [%s] in the catalogue. Error [%d]", name,
                    rc);
        return false;
    }
    return InitializeForRestore(static_cast<unsigned long>(rec->aFileId));
}

// Its result is false in all cases, so a caller can record the failure and return in one
// statement. It also puts the restore status back to 0, which the restore methods set to 1 just
// before they return true.
bool DrTool::Failed(int64_t code, std::string text) {
    m_nRestoreStatus = 0;
    Fail(m_error, code, std::move(text));
    return false;
}

// Picks the most specific code at hand: the reader's own, then the one the base utility recorded,
// then a general platform error, so that a failure is not reported with code 0.
int64_t DrTool::LastCode() const {
    if (int const code = const_cast<DrReaderQuor&>(m_drReader).getErrorCode(); code != 0) return code;
    if (m_nLastErrorCode != DrUtilErr::kNone) return m_nLastErrorCode;
    return MMErr::kUnknownPlatformError;
}

// Restores one archive file by the catalogue. The chunk list loaded here into m_whole is what
// Place, ChunkBegins, ChunkEnded and ChunkFileCut measure the reading against, so it has to be
// filled before the first of them runs.
bool DrTool::RestoreOperation(unsigned long aFileId) {
    m_error = {};
    m_summary = {};
    m_summary.afId = static_cast<int>(aFileId);
    if (!m_writer || !m_pDatabase) return Failed(kBadArgument, "No restore folder set");
    if (CataloguedWhole(*m_pDatabase, static_cast<uint32_t>(aFileId), m_whole, m_error) != 0)
        return Failed(m_error.code, m_error.text);
    if (m_whole.chunks.empty()) {
        // An archive file of no files: nothing to read.
        m_nRestoreStatus = 1;
        return true;
    }
    // Counting starts anew for each archive file: m_before is the bytes of it in chunks already
    // ended, m_nextSeq the number its next record must carry (the first is 1), and m_block the
    // stored block being read, 0 for none.
    m_before = 0;
    m_nextSeq = 1;
    m_block = 0;
    if (!InitializeForRestore(aFileId))
        return Failed(LastCode(), "Cannot start the restore of archive file " + std::to_string(aFileId) +
                                      (m_sLastErrorMsg.empty() ? "" : ": " + m_sLastErrorMsg));
    // ChunkBegins works from the list of chunks still to restore, so it can run only after
    // InitializeForRestore. ReadChunks calls it again for each later chunk.
    if (!ChunkBegins() || !ReadChunks(aFileId, false)) return false;
    // The archive file ended where the catalogue says: its last chunk was read.
    if (m_chunk + 1 != m_whole.chunks.size())
        return Failed(DmErr::kChunkRead, "The restore of archive file " + std::to_string(aFileId) + " ended after " +
                                             Place() + " of " + std::to_string(m_whole.chunks.size()));
    m_nRestoreStatus = 1;
    return true;
}

// Adds a likely cause to a read failure when the chunk's file on disk is too short. Empty when the
// place is not a folder (a cartridge's barcode, say), when the volume is deduplicated, when the
// size cannot be read, or when the file is long enough.
std::string DrTool::ChunkFileCut() const {
    if (m_chunk >= m_whole.chunks.size()) return {};
    std::string const& volume = m_whole.places[m_chunk];
    std::error_code ec;
    if (!fs::is_directory(volume, ec) || hostkit::IsDedupVolume(volume)) return {};
    AFileChunkMapRec const& c = m_whole.chunks[m_chunk];
    std::string const file = sifs::BuildChunkPaths(volume, DrWords64(c.chunkIdHigh, c.chunkIdLow)).strChunkDir;
    uintmax_t const size = fs::file_size(file, ec);
    // A lower bound: the peeked header plus this archive file's own bytes. Other archive files can
    // share the chunk and make the file longer, so a size above the bound proves nothing, while
    // one below it proves the file is cut.
    uint64_t const least = kDrReaderPeekSize + DrWords64(c.physicalSizeHigh, c.physicalSizeLow);
    if (ec || size >= least) return {};
    return "; " + file + " is cut short: " + std::to_string(size) + " bytes, where its chunk header and the data of "
           "archive file " + std::to_string(c.aFileId) + " in it take at least " + std::to_string(least);
}

// Names the position for error texts. The byte is the sum of the ended chunks and of what was read
// in this one: with 1000 bytes in ended chunks and 200 read here it says byte 1200. m_chunk must
// be a valid index into m_whole.
std::string DrTool::Place() const {
    AFileChunkMapRec const& c = m_whole.chunks[m_chunk];
    return "chunk " + std::to_string(c.seqNo) + " (on " + m_whole.places[m_chunk] + ", byte " +
           std::to_string(m_before + m_inChunk) + " of the archive file)";
}

bool DrTool::ChunkBegins() {
    size_t const left = m_lstRestoreChunks.size();
    if (left >= m_whole.chunks.size())
        return Failed(DmErr::kChunkRead, "The restore stands on a chunk the catalogue does not list");
    // The chunk being read has already left the list, hence the 1. With 3 catalogued chunks and 2
    // still listed the index is 3 - 2 - 1 = 0, the first; with none left it is 2, the last. The
    // check above keeps the subtraction from wrapping below zero.
    m_chunk = m_whole.chunks.size() - left - 1;
    m_inChunk = 0;
    AFileChunkMapRec const& c = m_whole.chunks[m_chunk];
    uint64_t const offset = DrWords64(c.physicalOffsetHigh, c.physicalOffsetLow);
    // Chunks must join without gap or overlap: if the first held 1000 bytes, the second has to
    // begin at byte 1000 in the catalogue. The first one has to begin at 0.
    if (offset != m_before)
        return Failed(DmErr::kChunkRead, "Archive file " + std::to_string(c.aFileId) + ": " + Place() +
                                             " begins at byte " + std::to_string(offset) + " in the catalogue");
    return true;
}

// Closes the chunk's account. A stored block still open is ended first, so that its signature
// record is counted before the next chunk's records are numbered. Then the bytes Continues added
// up must equal the catalogue's size, which catches a chunk that ends early or runs over.
bool DrTool::ChunkEnded() {
    BlockEnded();
    AFileChunkMapRec const& c = m_whole.chunks[m_chunk];
    uint64_t const size = DrWords64(c.physicalSizeHigh, c.physicalSizeLow);
    if (m_inChunk != size)
        return Failed(DmErr::kChunkRead, "Archive file " + std::to_string(c.aFileId) + ": " + Place() +
                                             " ends there; the catalogue holds " + std::to_string(size) +
                                             " bytes of it in that chunk");
    m_before += m_inChunk;
    m_inChunk = 0;
    return true;
}

// Checks that a record is the next one due and adds its size to the chunk. Example: after records
// 1 and 2, a stored block brings records 40 and 41. They take the places of 3 and 4, the block's
// signature record that of 5, so the next record outside the block must be 6.
bool DrTool::Continues(_PIPE_LINE_TAG_HEADER const& h, size_t size, uint64_t block) {
    uint64_t const seq = zqbe::FromBE(h.seq_no);
    if (block != m_block) {
        BlockEnded();
        m_block = block;
        // The first record of a block sets the number to count from, as the block may start
        // anywhere in the stream that stored it; from the second on a gap is caught.
        m_blockNextSeq = seq;
    }
    // A stored block's records keep the numbers of the stream that stored them; in the archive
    // file's own numbering each stands for one of its records.
    uint64_t& due = block != 0 ? m_blockNextSeq : m_nextSeq;
    if (seq != due)
        return Failed(DmErr::kChunkRead,
                      "Record " + std::to_string(seq) +
                          (block != 0 ? " of a stored block archive file " + std::to_string(zqbe::FromBE(h.afile_id)) +
                                            " refers to comes where record " + std::to_string(due) + " of the block"
                                      : " of archive file " + std::to_string(zqbe::FromBE(h.afile_id)) +
                                            " comes where record " + std::to_string(due)) +
                          " belongs: " + Place());
    due = seq + 1;
    if (block != 0) ++m_nextSeq;
    // Counted after the check, so the byte Place names in a failure is where the unexpected record
    // begins.
    m_inChunk += size;
    return true;
}

// Both Continues and ChunkEnded call this. Clearing m_block makes a second call do nothing, so the
// signature record is not counted twice.
void DrTool::BlockEnded() {
    // The reader keeps to itself the signature record that closed the block's data.
    if (m_block != 0) ++m_nextSeq;
    m_block = 0;
}

// When marker 3 was probed the reader stands at 4, and 4 - 2 gives tape file 2.
int DrTool::TapeFileProbed() const {
    // The reader probes file marker N for tape file N - 1 (the label's is 0), then stands at N + 1.
    return m_drReader.GetCurrentFileMarker() - 2;
}

// Names the position when reading by file marks, where there is no catalogue to go by. Version 0
// is taken to mean that no chunk header was read, and then the tape file is all that can be named.
std::string DrTool::FmPlace() const {
    ChunkHeaderOnMedia const h = m_drReader.ChunkHeaderRead();
    std::string const tapeFile = "tape file " + std::to_string(TapeFileProbed());
    if (h.version == 0) return tapeFile;
    return "chunk " + std::to_string(h.ChunkSeqNo) + " of archive file " + std::to_string(h.FileId) + " (" + tapeFile +
           ")";
}

// Has the base class build the cipher for one archive file and takes it out of the base's map, so
// that the caller owns it. The maps are cleared before and after, so nothing prepared for another
// restore survives this call. False as well when the check succeeds but leaves no cipher.
bool DrTool::PrepareCipher(uint32_t aFileId, std::unique_ptr<ZqcBlockCipher>& cipher) {
    clearAllMaps();
    m_nAFileId = aFileId;
    bool const ok = checkAndPrepareForEncryptedData();
    ZqcBlockCipher*& slot = m_mapAFileCiphers[aFileId];
    cipher.reset(slot);
    // The slot must be empty before the maps are cleared: the pointer now belongs to the
    // unique_ptr, and the map must not still refer to it.
    slot = nullptr;
    clearAllMaps();
    m_nAFileId = 0;
    return ok && cipher != nullptr;
}

// Restores what a cartridge holds without the catalogue's chunk list. Archive file id 0 makes
// ReadChunks take the records of all archive files, and m_fm follows the numbering of each. Files
// that cannot be shown whole go to the summary's unreadable notes and do not fail the restore.
bool DrTool::RestoreByFileMarks() {
    m_error = {};
    m_summary = {};
    if (!m_writer) return Failed(kBadArgument, "No restore folder set");
    clearAllMaps();
    if (!InitializeForFMRestore(0))
        return Failed(LastCode(), "Cannot start the restore by file marks" +
                                      (m_sLastErrorMsg.empty() ? std::string() : ": " + m_sLastErrorMsg));
    m_fm.clear();
    m_cutAt.clear();
    if (!ReadChunks(0, true)) return false;
    // The last file has no later header to show that it ended, so it is judged here, once the
    // cartridge has been read to its end.
    LeaveCutFile();
    // A chunk the cartridge's chunk maps name but whose records never came (its tape file lost or
    // unreadable as a chunk) is not passed over in silence.
    for (auto const& [afId, ends] : m_endings) {
        if (m_fm.count(afId) != 0) continue;
        std::string const note = "archive file " + std::to_string(afId) +
                                 ": a chunk map on the cartridge names a chunk of it, but no record of it was found";
        m_summary.unreadable.push_back(note);
    }
    m_nRestoreStatus = 1;
    return true;
}

// Decides whether the file being written may be kept when its archive file stops on this
// cartridge. next is the archive file whose header comes behind it, 0 at the cartridge's end. What
// is dropped is named with its reason in the unreadable notes.
void DrTool::LeaveCutFile(uint32_t next) {
    if (m_currentAFile == 0 || m_writer->Writing().empty()) return;
    auto const end = m_endings.find(m_currentAFile);
    // Kept when no cut was met and a chunk map on the cartridge says the archive file ended. After
    // a cut that entry does not count, as the file was interrupted before its records were all
    // read.
    if (m_cutAt.empty() && end != m_endings.end() && end->second) return;
    std::string const afText = "archive file " + std::to_string(m_currentAFile);
    std::string why;
    if (!m_cutAt.empty())
        why = "the cartridge ends inside " + m_cutAt + " (cut)";
    else if (end == m_endings.end())
        // Without a chunk map of it on the cartridge its end is not known, not known to lie beyond.
        why = afText + " is not shown to end on this cartridge: no chunk map of it there was read";
    else if (next != 0 && next != m_currentAFile)
        // Its chunk map says it is open, and a later one was written behind it: it ends here.
        why = afText + " stops unfinished on this cartridge, where archive file " + std::to_string(next) +
              " follows it (its backup was stopped or killed)";
    else
        why = afText + " goes on past the end of this cartridge if its backup went on to another; else " +
              StopsUnfinishedLast("this cartridge", true);
    m_summary.unreadable.push_back(m_writer->Writing() + ": " + why);
    // Takes back what Record had counted for this file, so the summary covers just the files kept.
    // The size is asked for before Abandon drops the buffered data.
    m_summary.bytes -= m_writer->Appended();
    m_writer->Abandon();
    --m_summary.files;
}

void DrTool::CartridgeCut() {
    // Set before LeaveCutFile runs, which takes a filled m_cutAt as the reason and then drops the
    // file whatever the chunk maps say.
    m_cutAt = FmPlace();
    if (m_currentAFile != 0 && !m_writer->Writing().empty()) {
        LeaveCutFile();
        return;
    }
    // No file was being written there: the cut is named all the same.
    std::string const note = m_cutAt + ": the cartridge ends inside it (cut)";
    m_summary.unreadable.push_back(note);
}

// Tells ReadChunks what to do with a record: 1 to restore it, 0 to pass over it, -1 when the
// numbering broke and the error is set. If the first record seen of an archive file is 57, its
// file began elsewhere: records are skipped up to the next file header, yet 58 must still follow
// 57.
int DrTool::OnThisCartridge(_PIPE_LINE_TAG_HEADER const& h) {
    uint32_t const afId = zqbe::FromBE(h.afile_id);
    uint64_t const seq = zqbe::FromBE(h.seq_no);
    auto [at, first] = m_fm.try_emplace(afId);
    FmArchiveFile& af = at->second;
    if (first && seq != 1) {
        af.skipping = true;
        std::string const note = "archive file " + std::to_string(afId) + " from record " + std::to_string(seq) +
                                 ": begun on an earlier cartridge, skipped to its next file header";
        m_summary.unreadable.push_back(note);
    } else if (!first && seq != af.nextSeq) {
        Failed(DmErr::kChunkRead, "Record " + std::to_string(seq) + " of archive file " + std::to_string(afId) +
                                      " comes where record " + std::to_string(af.nextSeq) + " belongs: " + FmPlace());
        return -1;
    }
    af.nextSeq = seq + 1;
    // The header that ends the skipping is itself restored, since the flag is cleared before the
    // result is worked out.
    if (af.skipping && zqbe::FromBE(h.buf_type) == PL_FS_HDR) af.skipping = false;
    return af.skipping ? 0 : 1;
}

// The loop both kinds of restore share: read a record, check that it continues the last one, hand
// it to Record, and at a chunk's end move to the next. By file marks OnThisCartridge does the
// checking; by the catalogue Continues, ChunkEnded and ChunkBegins do.
bool DrTool::ReadChunks(uint64_t aFileId, bool byFileMarks) {
    std::vector<char> buffer(kMaxTagRecordBytes);
    m_currentAFile = 0;
    for (;;) {
        // Asked before each record, so a signal ends even a long chunk after the record in hand.
        if (int const stop = StopSignal(); stop != 0) {
            m_nRestoreStatus = 0;
            FailStopped(m_error, stop, "Reading archive file " + std::to_string(aFileId));
            return false;
        }
        DMReadParams rp;
        bool endOfChunk = false;
        _PIPE_LINE_TAG_HEADER hdr{};
        if (m_drReader.ReadDataFromChunk(buffer.data(), rp, endOfChunk, hdr) != 0) {
            // The reader's code when it has one: damaged data, or the media's own error; else the
            // records themselves are bad.
            int64_t const code = m_drReader.getErrorCode();
            // The cartridge ends inside the chunk: what it began there is left out, what it
            // holds whole stays.
            if (byFileMarks && code == MMErr::kEndOfData) {
                CartridgeCut();
                return true;
            }
            std::string text = byFileMarks ? "Reading " + FmPlace() + " from the cartridge failed"
                                           : "Reading archive file " + std::to_string(aFileId) + " from the volume failed";
            if (MMS2BaseError::IsErrorBadDataOnMedia(code, true)) {
                text += ": the data read is damaged";
            } else if (code != 0) {
                char const* advice = MMS2BaseError::getAdvise(code);
                text += ": media error " + std::to_string(code) + (advice ? std::string(" (") + advice + ")" : "");
            }
            std::string const cause = m_drReader.FailureText();
            return Failed(code != 0 ? code : DmErr::kChunkRead,
                          text + (cause.empty() ? " (the log says why)" : ": " + cause) +
                              (byFileMarks ? std::string() : ChunkFileCut()));
        }
        if (!endOfChunk) {
            // The header is read straight out of the buffer below, so a record shorter than one,
            // or longer than the buffer, is refused first.
            if (rp.physicalBytesRead < kTagHeaderSize || static_cast<size_t>(rp.physicalBytesRead) > buffer.size())
                return Failed(DmErr::kTagHeaderConvert, "The reader handed out a record shorter than its header");
            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
            // Another archive file sharing the chunk.
            if (aFileId != 0 && zqbe::FromBE(h->afile_id) != aFileId) continue;
            if (!byFileMarks && !Continues(*h, static_cast<size_t>(rp.physicalBytesRead), m_drReader.RecordBlock()))
                return false;
            if (byFileMarks) {
                int const take = OnThisCartridge(*h);
                if (take < 0) return false;
                if (take == 0) continue;
            }
            if (!Record(buffer.data(), static_cast<size_t>(rp.physicalBytesRead))) return false;
            continue;
        }
        if (!byFileMarks && !ChunkEnded()) return false;
        // Taken before ReadData moves the reader on; afterwards FmPlace would no longer name the
        // chunk that ended.
        std::string const ended = byFileMarks ? FmPlace() : std::string();
        unsigned long bytes = 0;
        unsigned long extra = 0;
        bool more = false;
        if (!ReadData(buffer.data(), static_cast<int>(buffer.size()), bytes, extra, more)) {
            if (!byFileMarks)
                return Failed(LastCode(), "Cannot move to the next chunk of archive file " + std::to_string(aFileId) +
                                              (m_sLastErrorMsg.empty() ? "" : ": " + m_sLastErrorMsg));
            std::string const cause = m_drReader.FailureText();
            return Failed(LastCode(), "Cannot move past " + ended + " to the next chunk of the cartridge, in tape file " +
                                          std::to_string(TapeFileProbed()) +
                                          (cause.empty() ? std::string(" (the log says why)") : ": " + cause));
        }
        if (!more) return true;
        // Runs after ReadData has moved on, because the index is worked out from the chunks then
        // left. At the last chunk the loop has already returned above.
        if (!byFileMarks && !ChunkBegins()) return false;
    }
}

// Checks one record, decrypts it if need be and passes it to the writer. The order matters: the
// length is checked before the data is touched, the CRC before decryption because it covers the
// stored bytes, and the counters rise only for records that passed both.
bool DrTool::Record(char const* record, size_t size) {
    auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(record);
    uint32_t const afId = zqbe::FromBE(h->afile_id);
    uint32_t const type = zqbe::FromBE(h->buf_type);
    size_t const length = TagDataLengthNBO(h);
    if (!HasTagHeaderMagic(*h) || length + kTagHeaderSize > size)
        return Failed(DmErr::kTagHeaderConvert, "A record of archive file " + std::to_string(afId) + " is cut short");
    // A record that carries a CRC on media is checked against it as it was stored (before
    // decryption), as every other restore does: damage must not come back as a good file.
    if (CalcAndCheckCrc32(h, record + kTagHeaderSize, false) != 0)
        return Failed(DmErr::kDataCrcMismatch,
                      "CRC failure on a record of archive file " + std::to_string(afId) + " read from the volume");
    if ((zqbe::FromBE(h->flags) & TAG_FLAG_CRC_PRESENT) != 0) ++m_summary.crcRecords;
    ++m_summary.records;
    m_summary.streamBytes += size;
    // Other record types are checked and counted but carry nothing that goes into a restored file.
    if (type != PL_FS_HDR && type != PL_DATA) return true;
    char const* data = record + kTagHeaderSize;
    ZqcBlockCipher* cipher = nullptr;
    // The cipher comes from the base's map, or else from those prepared for the restore by file
    // marks. Finding none is an error only if the record turns out to be encrypted.
    if (auto const it = m_mapAFileCiphers.find(afId); it != m_mapAFileCiphers.end())
        cipher = it->second;
    else if (auto const fm = m_fmCiphers.find(afId); fm != m_fmCiphers.end())
        cipher = fm->second.get();
    // The upper 16 bits of the word mark an encrypted record: 0x00010000 counts as encrypted,
    // 0x0000FFFF does not.
    bool const flagged = (zqbe::FromBE(h->enc_word) >> 16) != 0;
    // An archive file that has a cipher must not bring a record in clear where its kind and length
    // call for encryption; such a record is refused instead of being written as it stands.
    if (!flagged && cipher != nullptr && hostkit::EncryptedKind(type, length))
        return Failed(DmErr::kTagHeaderConvert, "Reading the volume: " + ClearRecordRefusal(afId));
    if (flagged) {
        if (cipher == nullptr)
            return Failed(DmErr::kTagHeaderConvert, "No key for the encrypted archive file " + std::to_string(afId));
        // At least one byte, so that the pointer handed to the decryption is a real one even for a
        // record without data.
        m_plain.resize(std::max<size_t>(length, 1));
        if (!Zqc::decryptTagData(data, m_plain.data(), static_cast<uint32_t>(length), h->enc_param2, h->enc_param1,
                                 cipher))
            return Failed(DmErr::kTagHeaderConvert, "Cannot decrypt a record of archive file " + std::to_string(afId));
        data = m_plain.data();
    }
    if (type == PL_FS_HDR) {
        // Must run before m_currentAFile changes and before Start, which would finish the previous
        // archive file's last file and queue it as whole.
        if (afId != m_currentAFile) LeaveCutFile(afId);
        m_currentAFile = afId;
        ++m_summary.files;
        return m_writer->Start(ReadFileHeader(data, length), m_error) == 0;
    }
    // Data of one archive file never continues the file another one began.
    if (afId != m_currentAFile)
        return Failed(DmErr::kTagHeaderConvert,
                      "Data of archive file " + std::to_string(afId) + " without a file header of its own");
    m_summary.bytes += length;
    return m_writer->Append(data, length, m_error) == 0;
}

}  // namespace dmhost
