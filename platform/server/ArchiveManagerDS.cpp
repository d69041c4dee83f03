/*
 * Carries out the archive manager's calls as SQL on the central-server database. A call first lets
 * a planned failure step in, then opens its own connection, and turns a missing row into a
 * numbered refusal. Writing runs from createAfile and getNewChunkId through getCloseChunkInfo and
 * closeChunk, which also allots the next chunk, to closeAfile. Reading starts with getChunk and
 * goes on with getNextChunk until kErrNoMoreChunks, and finds only chunks that closeChunk has
 * committed. The centraladmin functions write settings and records that the calls read back.
 */
#include "platform/server/ArchiveManagerDS.h"

#include <cstdio>
#include <sstream>
#include <utility>

#include "platform/control/ZqControl.h"
#include "platform/control/ZqFaultError.h"
#include "platform/base/ZqWipe.h"
#include "platform/crypto/Zqc.h"
#include "platform/server/CentralServerDb.h"

using centraldb::AsInt;
using centraldb::AsText;
using centraldb::Connection;
using centraldb::Row;

namespace {

// Values of an archive file's `closed` column; 0 while it is open.
constexpr int64_t kAfileClosed = 1;
// Set by centraladmin::FailAfile. A failed archive file does not count as closed: its listed sizes
// are summed from its committed chunks, and getCloseChunkInfo does not compare against it.
constexpr int64_t kAfileFailed = 2;

// Gives the refusals one error family, so a caller tells them apart by number, such as the end of
// the chunks from a bad request.
CYjError Refuse(FXCodeLocation const& where, int64_t number, std::string text) {
    return FXErrorUtil::Make(where, FXErrorUtil::kFamilyMM, number, std::move(text));
}

// FillChunkReply reads these by position, so a column added or moved here must be matched there.
// The query using them has to name the chunk table c.
constexpr char const* kChunkCols =
    "c.chunk_id, c.volume_id, c.file_mark, c.header_version, c.phys_size, c.log_size, c.cloud_laptop";

// Fills a get-chunk reply from a chunk row (kChunkCols) and its archive files.
CYjError FillChunkReply(Connection& db, Row const& chunk, GetChunkRetDS_t& ret) {
    // The ids and sizes are stored as signed 64-bit integers and cast back to unsigned here.
    ret.ullChunkId = static_cast<uint64_t>(AsInt(chunk[0]));
    ret.ullVolumeId = static_cast<uint64_t>(AsInt(chunk[1]));
    ret.ullFileMarkNumber = static_cast<uint64_t>(AsInt(chunk[2]));
    ret.ullChunkHeaderVersion = static_cast<uint64_t>(AsInt(chunk[3]));
    ret.ullTotalPhysSize = static_cast<uint64_t>(AsInt(chunk[4]));
    ret.ullTotalLogicalSize = static_cast<uint64_t>(AsInt(chunk[5]));
    // closeChunk stores cloud_laptop as 1 for request type 2 and as 0 otherwise. The chunk's own
    // flags column is not part of this reply.
    ret.ullFlags = AsInt(chunk[6]) ? GetChunkRetDS_t::kFlagCloudLaptop : 0;
    std::vector<Row> rows;
    // The media record comes from the media manager's record of the chunk's volume.
    CYjError e = db.Query("SELECT next_vol_flag, next_vol_mode, media_attrs FROM mm_volume WHERE volume_id = ?1",
                          {AsInt(chunk[1])}, rows);
    if (e.IsError()) return e;
    // Reset first so that a reused reply keeps no media record of an earlier chunk. A volume
    // without a row is no error and leaves the defaults.
    ret.MediaInfo = REL100MMMediaInfoForDM{};
    if (!rows.empty()) {
        ret.MediaInfo.iNextVolFlag = static_cast<int32_t>(AsInt(rows[0][0]));
        ret.MediaInfo.iNextVolMode = static_cast<int32_t>(AsInt(rows[0][1]));
        // Attributes longer than 63 characters are cut to leave room for the terminator.
        std::string const attrs = AsText(rows[0][2]);
        // The field is 64 bytes and always terminated.
        std::snprintf(ret.MediaInfo.szMediaAttributes, sizeof ret.MediaInfo.szMediaAttributes, "%s", attrs.c_str());
    }
    rows.clear();
    // Lists the archive files that share the chunk, not just the one asked for; callers have to
    // pick theirs by id.
    e = db.Query(
        "SELECT afid, seq, phys_start, log_start, phys_size, log_size FROM chunk_afile"
        " WHERE chunk_id = ?1 ORDER BY afid",
        {AsInt(chunk[0])}, rows);
    if (e.IsError()) return e;
    ret.vecArchFiles.clear();
    for (Row const& r : rows) {
        MMChunkArchFileMsg_t m;
        m.ullArchFileId = static_cast<uint64_t>(AsInt(r[0]));
        m.ullChunkSeqNo = static_cast<uint64_t>(AsInt(r[1]));
        m.ullPhysStartOffset = static_cast<uint64_t>(AsInt(r[2]));
        m.ullLogicalStartOffset = static_cast<uint64_t>(AsInt(r[3]));
        m.ullPhysSize = static_cast<uint64_t>(AsInt(r[4]));
        m.ullLogicalSize = static_cast<uint64_t>(AsInt(r[5]));
        // Reading starts where the archive file's part of the chunk starts, unless getChunk later
        // moves it to the requested offset.
        m.ullPhysReadStartOffset = m.ullPhysStartOffset;
        m.ullLogicalReadStartOffset = m.ullLogicalStartOffset;
        ret.vecArchFiles.push_back(m);
    }
    return CYjError::Success();
}

// Fills a get-chunk reply for one chunk id.
CYjError ReplyForChunk(Connection& db, int64_t chunkId, GetChunkRetDS_t& ret) {
    std::vector<Row> chunk;
    CYjError err = db.Query((std::string("SELECT ") + kChunkCols + " FROM chunk c WHERE c.chunk_id = ?1").c_str(),
                            {chunkId}, chunk);
    if (err.IsError()) return err;
    // Gives the same number as a search that finds nothing, so to a reader a chunk that is gone
    // looks like the end of the chunks.
    if (chunk.empty()) return Refuse(FXCODELOCATION, ArchiveManagerDS::kErrNoMoreChunks, "no chunk " + std::to_string(chunkId));
    return FillChunkReply(db, chunk[0], ret);
}

// The archive file a chunk request names first; 0 when it names none.
template <class Args>
uint64_t RequestedArchFile(Args const& a) {
    // Used for the text of the recorded call, which is built before the request is checked, so it
    // has to bear a null or empty id list.
    return a.pArchFileIds && a.ullNumArchFileIds ? a.pArchFileIds[0] : 0;
}

// Answers a chunk request with the first committed chunk, in the archive file's chunk order,
// of the request's first archive file, copy and ardmesh that meets `cond` (?1 the archive
// file, ?4 `at`); none is the end of the chunks.
template <class Args>
CYjError ReplyForFirstChunkWhere(Args const& a, char const* cond, int64_t at, std::string const& missing,
                                 GetChunkRetDS_t& ret) {
    // Callers rely on this check: after a success, pArchFileIds[0] may be read without testing it
    // again.
    if (!a.pArchFileIds || a.ullNumArchFileIds < 1)
        return Refuse(FXCODELOCATION, ArchiveManagerDS::kErrBadRequest, "no archive file");
    int64_t const afid = static_cast<int64_t>(a.pArchFileIds[0]);
    Connection db;
    std::vector<Row> rows;
    // cond becomes part of the statement's text, so callers pass fixed strings and hand their
    // number over as `at`. Ordering by seq with a limit of one picks the earliest chunk that fits.
    CYjError err = db.Query(
        (std::string("SELECT c.chunk_id FROM chunk_afile ca JOIN chunk c ON c.chunk_id = ca.chunk_id"
                     " WHERE ca.afid = ?1 AND c.copyid = ?2 AND c.ardmesh = ?3 AND c.committed = 1 AND ") +
         cond + " ORDER BY ca.seq LIMIT 1")
            .c_str(),
        {afid, static_cast<int64_t>(a.ullCopyId), static_cast<int64_t>(a.ullArdmeshId), at}, rows);
    if (err.IsError()) return err;
    // A chunk that is uncommitted, or on another copy or ardmesh, is as absent as one that does
    // not exist.
    if (rows.empty())
        return Refuse(FXCODELOCATION, ArchiveManagerDS::kErrNoMoreChunks,
                      "no chunk of archive file " + std::to_string(afid) + missing);
    return ReplyForChunk(db, AsInt(rows[0][0]), ret);
}

}  // namespace

// ullArg[0] is the archive file and ullArg[3] the copy preferred. The comparison in ORDER BY
// yields 1 for that copy and 0 for others, so its row comes first and another copy's row serves as
// fallback. For a file on copies 2 and 3, asking for 3 gives the row of 3; asking for 9 gives one
// of the two.
CYjError ArchiveManagerDS::getAfileInfo(GetAfileInfoArgs_t const& args, GetAfileInfoRet_t& ret) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSGetAfileInfo, "afid=" + std::to_string(args.ullArg[0]), err)) return err;
    Connection db;
    std::vector<Row> rows;
    err = db.Query(
        "SELECT name, nas_name, nas_version, app_id, file_type, backup_time, create_job, backup_level, flags"
        " FROM afile WHERE afid = ?1 ORDER BY (copyid = ?2) DESC LIMIT 1",
        {static_cast<int64_t>(args.ullArg[0]), static_cast<int64_t>(args.ullArg[3])}, rows);
    if (err.IsError()) return err;
    if (rows.empty())
        return Refuse(FXCODELOCATION, kErrNoSuchArchFile, "no archive file " + std::to_string(args.ullArg[0]));
    Row const& r = rows.front();
    ret.sArchFileName = AsText(r[0]);
    ret.sNasObjectName = AsText(r[1]);
    ret.ullNasObjectVersion = static_cast<uint64_t>(AsInt(r[2]));
    ret.ullAppId = static_cast<uint64_t>(AsInt(r[3]));
    ret.ullFileType = static_cast<uint64_t>(AsInt(r[4]));
    ret.ullBackupTime = static_cast<uint64_t>(AsInt(r[5]));
    ret.ullCreatingJobId = static_cast<uint64_t>(AsInt(r[6]));
    ret.ullBackupLevel = static_cast<uint64_t>(AsInt(r[7]));
    ret.ullFlags = static_cast<uint64_t>(AsInt(r[8]));
    std::vector<Row> keys;
    // The keys are looked up by the same preference but on their own, so they may come from
    // another copy than the record above.
    err = db.Query("SELECT key_kind, enc_type, data_key, rsa_key, need_pass FROM afile_keytext"
                   " WHERE afid = ?1 ORDER BY (copyid = ?2) DESC LIMIT 1",
                   {static_cast<int64_t>(args.ullArg[0]), static_cast<int64_t>(args.ullArg[3])}, keys);
    if (err.IsError()) return err;
    // An archive file without key texts is no error. The key fields then keep what the caller had
    // in them, so ret has to come in fresh.
    if (!keys.empty()) {
        ret.ullKeyKind = static_cast<uint64_t>(AsInt(keys[0][0]));
        ret.ullEncryptionType = static_cast<uint64_t>(AsInt(keys[0][1]));
        ret.sDataEncKey = AsText(keys[0][2]);
        ret.sRsaPriKey = AsText(keys[0][3]);
        ret.ullNeedPassPhrase = static_cast<uint64_t>(AsInt(keys[0][4]));
    }
    return CYjError::Success();
}

// Creating an archive file that is already there succeeds and changes nothing. The insert ignores
// the conflict, and RETURNING gives a row only when one was really inserted; that row decides
// whether the sources are written.
CYjError ArchiveManagerDS::createAfile(CreateAfileArgsDS_t const& a) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSCreateAfile,
                "afid=" + std::to_string(a.uArchFileId) + " copy=" + std::to_string(a.uCopyId), err))
        return err;
    Connection db;
    // The record and its sources go into one transaction, so no reader sees the record with part
    // of its sources.
    if ((err = db.Begin()).IsError()) return err;
    std::vector<Row> made;
    err = db.Query(
        "INSERT OR IGNORE INTO afile (afid, copyid, ardmesh, agid, name, nas_name, nas_version, app_id,"
        " file_type, backup_time, create_job, backup_level, flags)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) RETURNING afid",
        {int64_t{a.uArchFileId}, int64_t{a.uCopyId}, int64_t{a.uArdmeshId}, int64_t{a.uArchGroupId},
         a.sArchFileName, a.sNasObjectName, static_cast<int64_t>(a.ullNasObjectVersion),
         static_cast<int64_t>(a.ullAppId), static_cast<int64_t>(a.ullFileType),
         static_cast<int64_t>(a.ullBackupTime), static_cast<int64_t>(a.ullCreatingJobId),
         static_cast<int64_t>(a.ullBackupLevel), static_cast<int64_t>(a.ullFlags)},
        made);
    // The sources go with the record that is made, never onto one that was there.
    for (size_t i = 0; !err.IsError() && !made.empty() && i < a.sources.size(); ++i)
        err = db.Exec("INSERT INTO afile_source (afid, copyid, seq, source) VALUES (?1, ?2, ?3, ?4)",
                      {int64_t{a.uArchFileId}, int64_t{a.uCopyId}, static_cast<int64_t>(i), a.sources[i]});
    // Reached by a failed record as well as by a failed source, since the loop stops at the first
    // error.
    if (err.IsError()) {
        db.Rollback();
        return err;
    }
    return db.Commit();
}

// Allots an uncommitted chunk, or takes a scripted reuse of an existing one. The scripted form is
// "reuse" and six numbers: "reuse 12 100 200 40 80 90" gives chunk 12, physical start 100, logical
// start 200, physical size 40, logical size 80 and uncompressed size 90.
CYjError ArchiveManagerDS::getNewChunkId(GetNewChunkIdArgsDS_t const& a, GetNewChunkIdRetDS_t& ret) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId,
                "afid=" + std::to_string(a.ullArchFileId) + " volume=" + std::to_string(a.ullVolumeId), err))
        return err;
    if (auto scripted = zqcontrol::Script::Pop(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId)) {
        std::istringstream in(*scripted);
        std::string word;
        // Parsed into a local so that an unreadable answer leaves ret as it was.
        GetNewChunkIdRetDS_t r;
        if (in >> word && word == "reuse" &&
            in >> r.ullChunkId >> r.ullPhysStartOffset >> r.ullLogicalStartOffset >> r.ullPhysSize >>
                r.ullLogicalSize >> r.ullUncompressedSize) {
            r.uNewChunk = 0;
            ret = r;
            return CYjError::Success();
        }
        return Refuse(FXCODELOCATION, kErrBadRequest, "unreadable scripted answer");
    }
    Connection db;
    // The row holds only its place for now; closeChunk fills in the sizes and sets committed to 1,
    // and until then the chunk searches pass it over.
    err = db.Exec("INSERT INTO chunk (ardmesh, copyid, volume_id) VALUES (?1, ?2, ?3)",
                  {static_cast<int64_t>(a.ullArdmeshId), static_cast<int64_t>(a.ullCopyId),
                   static_cast<int64_t>(a.ullVolumeId)});
    if (err.IsError()) return err;
    ret = GetNewChunkIdRetDS_t{};
    // The id has to be read from the connection that made the insert, before it inserts anything
    // else.
    ret.ullChunkId = static_cast<uint64_t>(db.LastInsertId());
    ret.uNewChunk = 1;
    return CYjError::Success();
}

// The chunk id and volume alone shape the update; the archive file, copy and ardmesh serve the
// recorded text.
CYjError ArchiveManagerDS::setVolumeIdForChunk(SetVolumeIdForChunkArgsDS_t const& a) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSSetVolumeIdForChunk,
                "chunk=" + std::to_string(a.ullChunkId) + " volume=" + std::to_string(a.ullVolumeId) +
                    " afid=" + std::to_string(a.ullArchFileId) + " copy=" + std::to_string(a.ullCopyId) +
                    " ardmesh=" + std::to_string(a.ullArdmeshId),
                err))
        return err;
    Connection db;
    std::vector<Row> rows;
    err = db.Query("UPDATE chunk SET volume_id = ?2 WHERE chunk_id = ?1 RETURNING chunk_id",
                   {static_cast<int64_t>(a.ullChunkId), static_cast<int64_t>(a.ullVolumeId)}, rows);
    if (err.IsError()) return err;
    // An update that matches nothing is no SQL error, so the row from RETURNING is what proves
    // that the chunk exists.
    if (rows.empty()) return Refuse(FXCODELOCATION, kErrNoSuchChunk, "no chunk " + std::to_string(a.ullChunkId));
    return CYjError::Success();
}

// Tells for each entry where its data starts within the archive file on this copy and whether the
// chunk is the last one. It has to run before closeChunk commits the chunk, or the chunk's own
// size would be counted into its start.
CYjError ArchiveManagerDS::getCloseChunkInfo(CloseChunkArgsDS_t const& a, CloseChunkInfoRetDS_t& ret) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSGetCloseChunkInfo,
                "chunk=" + std::to_string(a.ullChunkId) + " entries=" + std::to_string(a.ullNumArchFiles), err))
        return err;
    // A count without a list is refused; a count of 0 is fine and gives an empty reply.
    if (a.ullNumArchFiles && !a.pArchFiles) return Refuse(FXCODELOCATION, kErrBadRequest, "no entries");
    ret.vecArchFiles.clear();
    if (auto scripted = zqcontrol::Script::Pop(zqcontrol::server::kOpArchiveManagerDSGetCloseChunkInfo)) {
        // Succeeds with no entries even when the request had some, so a caller must not assume one
        // answer per entry.
        if (*scripted == "empty") return CYjError::Success();
        return Refuse(FXCODELOCATION, kErrBadRequest, "unreadable scripted answer");
    }
    Connection db;
    // Answers are added in the order of the entries, so the two lists run side by side.
    for (uint64_t i = 0; i < a.ullNumArchFiles; ++i) {
        CloseChunkArchFile110Msg_t const& e = a.pArchFiles[i];
        std::vector<Row> rows;
        // The start is the sum of what is already committed: chunks of 100 and 50 bytes put this
        // one at 150. COALESCE turns the NULL sum of no chunks into 0, and an aggregate without
        // grouping gives one row, so rows[0] exists.
        err = db.Query(
            "SELECT COALESCE(SUM(ca.phys_size), 0), COALESCE(SUM(ca.log_size), 0) FROM chunk_afile ca"
            " JOIN chunk c ON c.chunk_id = ca.chunk_id"
            " WHERE ca.afid = ?1 AND c.copyid = ?2 AND c.committed = 1",
            {static_cast<int64_t>(e.ullArchFileId), static_cast<int64_t>(a.ullCopyId)}, rows);
        if (err.IsError()) return err;
        ChunkAfileOffsetEl_t el;
        el.ullArchFileId = e.ullArchFileId;
        el.ullPhysStartOffset = static_cast<uint64_t>(AsInt(rows[0][0]));
        el.ullLogicalStartOffset = static_cast<uint64_t>(AsInt(rows[0][1]));
        // The chunk is the archive file's last on this copy when it completes the size
        // the archive file was closed with on its source copy.
        std::vector<Row> closed;
        // Any other copy closed normally will do as the source, hence the limit of one.
        err = db.Query("SELECT phys_size FROM afile WHERE afid = ?1 AND copyid <> ?2 AND closed = ?3 LIMIT 1",
                       {static_cast<int64_t>(e.ullArchFileId), static_cast<int64_t>(a.ullCopyId), kAfileClosed},
                       closed);
        if (err.IsError()) return err;
        // The match has to be exact. With a source closed at 200 bytes and a start of 150, an
        // entry of 50 completes it and one of 40 does not.
        bool const completes = !closed.empty() && static_cast<uint64_t>(AsInt(closed[0][0])) ==
                                                      el.ullPhysStartOffset + e.ullPhysSize;
        // A caller's own last-chunk mark is kept even when no closed copy exists to compare with.
        el.ullLastChunk = (e.ullLastChunk == 1 || completes) ? 1 : 0;
        ret.vecArchFiles.push_back(el);
    }
    return CYjError::Success();
}

// Commits a chunk with its totals, its archive file parts and their deduplication counts, then
// allots the next chunk, in one transaction. A failure at any step leaves the chunk as it was and
// nextChunkId untouched.
CYjError ArchiveManagerDS::closeChunk(CloseChunkArgsDS_t const& a, int64_t& nextChunkId) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSCloseChunk,
                "chunk=" + std::to_string(a.ullChunkId) + " entries=" + std::to_string(a.ullNumArchFiles) +
                    " flags=" + std::to_string(a.ullFlags),
                err))
        return err;
    if (a.ullNumArchFiles && !a.pArchFiles) return Refuse(FXCODELOCATION, kErrBadRequest, "no entries");
    Connection db;
    if ((err = db.Begin()).IsError()) return err;
    // The error is passed through so that an exit can undo and return in one statement.
    auto fail = [&](CYjError e) {
        db.Rollback();
        return e;
    };
    std::vector<Row> rows;
    // Asked first because the update below would quietly match nothing for an unknown chunk.
    err = db.Query("SELECT committed FROM chunk WHERE chunk_id = ?1", {static_cast<int64_t>(a.ullChunkId)}, rows);
    if (err.IsError()) return fail(err);
    if (rows.empty()) return fail(Refuse(FXCODELOCATION, kErrNoSuchChunk, "no chunk " + std::to_string(a.ullChunkId)));
    // Totals of this call's entries alone. The update's CASE sees the committed value from before
    // the statement, although the same statement sets it to 1: closing with 30 bytes takes a
    // committed chunk of 100 to 130 and gives a new chunk 30.
    int64_t phys = 0, log = 0;
    for (uint64_t i = 0; i < a.ullNumArchFiles; ++i) {
        phys += static_cast<int64_t>(a.pArchFiles[i].ullPhysSize);
        log += static_cast<int64_t>(a.pArchFiles[i].ullLogicalSize);
    }
    // Appending to a chunk that was committed before adds to what it holds.
    err = db.Exec(
        "UPDATE chunk SET volume_id = ?2, file_mark = ?3, header_version = ?4, write_time = ?5, flags = ?6,"
        " cloud_laptop = ?7, phys_size = CASE committed WHEN 1 THEN phys_size ELSE 0 END + ?8,"
        " log_size = CASE committed WHEN 1 THEN log_size ELSE 0 END + ?9, committed = 1 WHERE chunk_id = ?1",
        {static_cast<int64_t>(a.ullChunkId), static_cast<int64_t>(a.ullVolumeId),
         static_cast<int64_t>(a.ullFileMarkNumber), static_cast<int64_t>(a.ullChunkHeaderVersion),
         static_cast<int64_t>(a.ullChunkWriteTime), static_cast<int64_t>(a.ullFlags),
         int64_t{a.uRequestType == 2 ? 1 : 0}, phys, log});
    if (err.IsError()) return fail(err);
    for (uint64_t i = 0; i < a.ullNumArchFiles; ++i) {
        // When the chunk already holds a part of this archive file, the sizes are added and the
        // last-chunk mark is replaced, while the sequence number, start offsets and job stay those
        // of the first close. A part of 40 bytes closed again with 10 becomes 50 at the same
        // start.
        CloseChunkArchFile110Msg_t const& e = a.pArchFiles[i];
        err = db.Exec(
            "INSERT INTO chunk_afile (chunk_id, afid, seq, phys_start, log_start, phys_size, log_size,"
            " last_chunk, job_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
            " ON CONFLICT (chunk_id, afid) DO UPDATE SET phys_size = phys_size + excluded.phys_size,"
            " log_size = log_size + excluded.log_size, last_chunk = excluded.last_chunk",
            {static_cast<int64_t>(a.ullChunkId), static_cast<int64_t>(e.ullArchFileId),
             static_cast<int64_t>(e.ullChunkSeqNo), static_cast<int64_t>(e.ullPhysStartOffset),
             static_cast<int64_t>(e.ullLogicalStartOffset), static_cast<int64_t>(e.ullPhysSize),
             static_cast<int64_t>(e.ullLogicalSize), static_cast<int64_t>(e.ullLastChunk),
             static_cast<int64_t>(e.ullJobId)});
        if (err.IsError()) return fail(err);
        // Any single nonzero count is enough to make the entry a deduplicated one.
        bool const counts = e.ullPrimaryObjects || e.ullPrimaryObjectBytes || e.ullPrimaryMetadataBytes ||
                            e.ullSecondaryObjects || e.ullSecondaryObjectBytes || e.ullSecondaryMetadataBytes;
        // No row is written for a plain entry, because listAfiles takes the mere presence of a row
        // as the sign of deduplication. An entry with sub-store entries but zero counts still gets
        // its row.
        if (!counts && e.uNumSubStoreEntries == 0) continue;
        // The counts add up over repeated closes, just as the sizes do.
        err = db.Exec(
            "INSERT INTO chunk_afile_dedup (chunk_id, afid, pri_objs, pri_bytes, pri_meta, sec_objs, sec_bytes,"
            " sec_meta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
            " ON CONFLICT (chunk_id, afid) DO UPDATE SET pri_objs = pri_objs + excluded.pri_objs,"
            " pri_bytes = pri_bytes + excluded.pri_bytes, pri_meta = pri_meta + excluded.pri_meta,"
            " sec_objs = sec_objs + excluded.sec_objs, sec_bytes = sec_bytes + excluded.sec_bytes,"
            " sec_meta = sec_meta + excluded.sec_meta",
            {static_cast<int64_t>(a.ullChunkId), static_cast<int64_t>(e.ullArchFileId),
             static_cast<int64_t>(e.ullPrimaryObjects), static_cast<int64_t>(e.ullPrimaryObjectBytes),
             static_cast<int64_t>(e.ullPrimaryMetadataBytes), static_cast<int64_t>(e.ullSecondaryObjects),
             static_cast<int64_t>(e.ullSecondaryObjectBytes), static_cast<int64_t>(e.ullSecondaryMetadataBytes)});
        if (err.IsError()) return fail(err);
    }
    // The next chunk inherits ardmesh, copy and volume. It runs after the update, so the volume is
    // the one just given, not the one the chunk was allotted with.
    err = db.Exec("INSERT INTO chunk (ardmesh, copyid, volume_id) SELECT ardmesh, copyid, volume_id FROM chunk"
                  " WHERE chunk_id = ?1",
                  {static_cast<int64_t>(a.ullChunkId)});
    if (err.IsError()) return fail(err);
    // Read right after the insert of the new chunk, the last one this connection makes.
    int64_t const next = db.LastInsertId();
    if ((err = db.Commit()).IsError()) return fail(err);
    // Handed out only after the commit, so the caller never holds the id of a chunk that was
    // rolled back.
    nextChunkId = next;
    return CYjError::Success();
}

// Builds the listing from two queries sorted alike, one for the archive files and one for their
// sources, and merges them in a single pass.
CYjError ArchiveManagerDS::listAfiles(std::vector<ArchiveFileListing>& out) {
    // Cleared up front, so an error from either query leaves an empty listing.
    out.clear();
    Connection db;
    std::vector<Row> rows;
    // A closed archive file shows the sizes given to closeAfile, while chunk counts and volumes
    // come from committed chunks either way. Deduplication rows are summed per archive file and
    // copy before the join, so they cannot multiply the rows, and the left join keeps files that
    // have none. The code below reads the columns by position, 0 to 15.
    CYjError err = db.Query(
        // An archive file not closed holds what its committed chunks hold of it.
        "SELECT a.afid, a.copyid, a.name, a.closed,"
        " CASE a.closed WHEN ?1 THEN a.phys_size ELSE (SELECT COALESCE(SUM(ca.phys_size), 0) FROM chunk_afile ca"
        "  JOIN chunk c ON c.chunk_id = ca.chunk_id WHERE ca.afid = a.afid AND c.copyid = a.copyid"
        "  AND c.committed = 1) END,"
        " CASE a.closed WHEN ?1 THEN a.log_size ELSE (SELECT COALESCE(SUM(ca.log_size), 0) FROM chunk_afile ca"
        "  JOIN chunk c ON c.chunk_id = ca.chunk_id WHERE ca.afid = a.afid AND c.copyid = a.copyid"
        "  AND c.committed = 1) END,"
        " (SELECT COUNT(*) FROM chunk_afile ca JOIN chunk c ON c.chunk_id = ca.chunk_id"
        "  WHERE ca.afid = a.afid AND c.copyid = a.copyid AND c.committed = 1),"
        " (SELECT group_concat(v, ' ') FROM (SELECT DISTINCT c.volume_id AS v FROM chunk_afile ca"
        "  JOIN chunk c ON c.chunk_id = ca.chunk_id WHERE ca.afid = a.afid AND c.copyid = a.copyid"
        "  AND c.committed = 1 ORDER BY v)),"
        " COALESCE(dd.n, 0), COALESCE(dd.po, 0), COALESCE(dd.pb, 0), COALESCE(dd.pm, 0), COALESCE(dd.so, 0),"
        " COALESCE(dd.sb, 0), COALESCE(dd.sm, 0), a.backup_time"
        " FROM afile a LEFT JOIN (SELECT d.afid AS afid, c.copyid AS copyid, COUNT(*) AS n, SUM(d.pri_objs) AS po,"
        "  SUM(d.pri_bytes) AS pb, SUM(d.pri_meta) AS pm, SUM(d.sec_objs) AS so, SUM(d.sec_bytes) AS sb,"
        "  SUM(d.sec_meta) AS sm FROM chunk_afile_dedup d JOIN chunk c ON c.chunk_id = d.chunk_id"
        "  WHERE c.committed = 1 GROUP BY d.afid, c.copyid) dd ON dd.afid = a.afid AND dd.copyid = a.copyid"
        " ORDER BY a.afid, a.copyid",
        {kAfileClosed}, rows);
    if (err.IsError()) return err;
    std::vector<Row> sources;
    // Sorting by seq last keeps each file's sources in the order createAfile was given them.
    err = db.Query("SELECT afid, copyid, source FROM afile_source ORDER BY afid, copyid, seq", {}, sources);
    if (err.IsError()) return err;
    // Moves forward through the whole listing and is not reset per archive file.
    auto source = sources.cbegin();
    for (Row const& r : rows) {
        ArchiveFileListing l;
        l.afId = AsInt(r[0]);
        l.copyId = AsInt(r[1]);
        l.name = AsText(r[2]);
        // An open archive file has neither mark set.
        l.closed = AsInt(r[3]) == kAfileClosed;
        l.failed = AsInt(r[3]) == kAfileFailed;
        l.physSize = AsInt(r[4]);
        l.logSize = AsInt(r[5]);
        l.chunks = AsInt(r[6]);
        // The volumes arrive as one text of distinct numbers: "3 7" becomes the two entries 3 and
        // 7.
        std::istringstream volumes(AsText(r[7]));
        for (int64_t v = 0; volumes >> v;) l.volumes.push_back(v);
        // Tests the number of deduplication rows, not their sums, so a file whose counts are all
        // zero still shows as deduplicated.
        l.dedup = AsInt(r[8]) != 0;
        // The order is that of the query: primary objects, object bytes and metadata bytes, then
        // the same three for secondary.
        l.dedupSums = {AsInt(r[9]), AsInt(r[10]), AsInt(r[11]), AsInt(r[12]), AsInt(r[13]), AsInt(r[14])};
        l.backupTime = AsInt(r[15]);
        // Both ordered by archive file and copy: one pass hands each its own.
        auto const key = [](Row const& x) { return std::pair(AsInt(x[0]), AsInt(x[1])); };
        while (source != sources.cend() && key(*source) < key(r)) ++source;
        // The loop before this drops sources whose archive file is not in the listing; this one
        // takes those that match and stops at the next file's first. With sources (5,1), (5,1),
        // (6,1), file (5,1) takes two and leaves the iterator on the third.
        for (; source != sources.cend() && key(*source) == key(r); ++source) l.sources.push_back(AsText((*source)[2]));
        out.push_back(std::move(l));
    }
    return err;
}

// Marks the archive file closed with the caller's sizes, without comparing them with its chunks.
// Closing again overwrites them, and a failed file becomes closed. The physical size matters
// later: getCloseChunkInfo measures other copies against it to find their last chunk.
CYjError ArchiveManagerDS::closeAfile(CloseAfileArgsDS_t const& a) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSCloseAfile,
                "afid=" + std::to_string(a.iArchFileId) + " phys=" + std::to_string(a.ullPhysSize) +
                    " log=" + std::to_string(a.ullLogicalSize),
                err))
        return err;
    Connection db;
    std::vector<Row> rows;
    err = db.Query(
        "UPDATE afile SET closed = ?6, phys_size = ?3, log_size = ?4, last_chunk_seq = ?5"
        " WHERE afid = ?1 AND copyid = ?2 RETURNING afid",
        {int64_t{a.iArchFileId}, static_cast<int64_t>(a.ullCopyId), static_cast<int64_t>(a.ullPhysSize),
         static_cast<int64_t>(a.ullLogicalSize), static_cast<int64_t>(a.ullLastChunkSeqNo), kAfileClosed},
        rows);
    if (err.IsError()) return err;
    // The archive file has to exist on this very copy; unlike getAfileInfo, no other copy stands
    // in.
    if (rows.empty())
        return Refuse(FXCODELOCATION, kErrNoSuchArchFile, "no archive file " + std::to_string(a.iArchFileId));
    return CYjError::Success();
}

// Finds the chunk whose part of the archive file covers an offset. The start is included and the
// end is not: with parts 0 to 100 and 100 to 200, offset 100 belongs to the second.
CYjError ArchiveManagerDS::getChunk(GetChunkArgsDS_t const& a, GetChunkRetDS_t& ret) {
    CYjError err;
    // The same flag picks the offset here, the columns of the condition and the read offset set at
    // the end, so the three have to agree.
    uint64_t const offset = a.ullOffsetIsLogical ? a.ullLogicalOffset : a.ullPhysOffset;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSGetChunk,
                "afid=" + std::to_string(RequestedArchFile(a)) + " offset=" + std::to_string(offset) +
                    (a.ullOffsetIsLogical ? " logical" : " physical"),
                err))
        return err;
    // Offset 0 is the start of the archive file even when its first chunk is empty.
    err = ReplyForFirstChunkWhere(a,
                                  a.ullOffsetIsLogical
                                      ? "ca.log_start <= ?4 AND (?4 < ca.log_start + ca.log_size OR ?4 = 0)"
                                      : "ca.phys_start <= ?4 AND (?4 < ca.phys_start + ca.phys_size OR ?4 = 0)",
                                  static_cast<int64_t>(offset), " holds offset " + std::to_string(offset), ret);
    if (err.IsError()) return err;
    // Only the requested file's entry is moved. For a part that starts at 100 and a request for
    // 150, the start stays 100 and the read start becomes 150.
    for (MMChunkArchFileMsg_t& m : ret.vecArchFiles) {
        if (m.ullArchFileId != a.pArchFileIds[0]) continue;
        // The other kind of offset keeps the start of the part, as no matching position is worked
        // out for it.
        if (a.ullOffsetIsLogical)
            m.ullLogicalReadStartOffset = offset;
        else
            m.ullPhysReadStartOffset = offset;
    }
    return CYjError::Success();
}

// Goes by sequence number, not by chunk id, and bears gaps: with 0, 1 and 3, the chunk after 1 is
// 3. If the current chunk holds nothing of the archive file, the fallback of -1 lets sequence
// number 0 qualify. After the last chunk the answer is kErrNoMoreChunks, which is how a reading
// loop ends.
CYjError ArchiveManagerDS::getNextChunk(GetNextChunkArgsDS_t const& a, GetChunkRetDS_t& ret) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSGetNextChunk,
                "chunk=" + std::to_string(a.ullChunkId) + " afid=" + std::to_string(RequestedArchFile(a)), err))
        return err;
    // The current chunk's sequence number for the archive file; none reads from the start.
    return ReplyForFirstChunkWhere(
        a, "ca.seq > COALESCE((SELECT seq FROM chunk_afile WHERE chunk_id = ?4 AND afid = ?1), -1)",
        static_cast<int64_t>(a.ullChunkId), " after chunk " + std::to_string(a.ullChunkId), ret);
}

CYjError ArchiveManagerDS::getAgingRule(uint32_t copyId, GetAgingRuleRetDS_t& ret) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSGetAgingRule, "copy=" + std::to_string(copyId), err)) return err;
    Connection db;
    std::vector<Row> rows;
    err = db.Query("SELECT retain_days, extended_days FROM aging_rule WHERE copyid = ?1", {int64_t{copyId}}, rows);
    if (err.IsError()) return err;
    // A copy without a rule is reported as not configured and ret is left alone, so no default
    // retention is implied.
    if (rows.empty()) return Refuse(FXCODELOCATION, kErrNotConfigured, "no aging rule for copy " + std::to_string(copyId));
    ret.ullRetainDays = static_cast<uint64_t>(AsInt(rows[0][0]));
    ret.ullExtendedRetainDays = static_cast<uint64_t>(AsInt(rows[0][1]));
    return CYjError::Success();
}

namespace {

// Shared by the reader and the writer, so both use the same row.
constexpr char kNetworkPassword[] = "network_password";

// A missing setting gives kErrNotConfigured and a database error keeps its own number; in both
// cases value is unchanged.
CYjError ReadSetting(char const* name, std::string& value) {
    Connection db;
    std::vector<Row> rows;
    CYjError err = db.Query("SELECT value FROM setting WHERE name = ?1", {std::string(name)}, rows);
    if (err.IsError()) return err;
    if (rows.empty())
        return Refuse(FXCODELOCATION, ArchiveManagerDS::kErrNotConfigured, std::string(name) + " is not configured");
    value = AsText(rows[0][0]);
    return CYjError::Success();
}

// Writing a name that exists replaces its value, so a setting has one row.
CYjError WriteSetting(std::string const& name, std::string const& value) {
    Connection db;
    CYjError err = db.Exec("INSERT INTO setting (name, value) VALUES (?1, ?2)"
                           " ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                           {name, value});
    return err;
}

}  // namespace

// Hands the password out still wrapped; getNetworkPassword is the one that unwraps it.
CYjError GetWrappedNetworkPassword(std::string& wrapped) { return ReadSetting(kNetworkPassword, wrapped); }

// Reads the wrapped text, unwraps it and leaves the clear text only in the caller's string, which
// the caller has to wipe after use.
CYjError ArchiveManagerDS::getNetworkPassword(std::string& password) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpArchiveManagerDSGetNetworkPassword, {}, err)) return err;
    std::string wrapped;
    err = GetWrappedNetworkPassword(wrapped);
    if (err.IsError()) return err;
    std::string clear;
    // An unwrap failure is turned into an error value here, so callers need no handler for it. The
    // caller's password has not been touched by then.
    try {
        clear = Zqc::unWrapText(wrapped.c_str());
    } catch (ZqException const&) {
        return Refuse(FXCODELOCATION, kErrNotConfigured, "the stored network password cannot be unwrapped");
    }
    // The old contents are wiped first, since the assignment may release or only partly overwrite
    // their buffer.
    ZqWipe(password);
    password = clear;
    // The local copy would otherwise leave the clear password in released memory.
    ZqWipe(clear);
    return CYjError::Success();
}

// Folds a planned failure, a database error and a missing setting into -1, so the caller cannot
// tell them apart.
int GetAHReleaseVersion(std::string& version) {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpGetAHReleaseVersion, {}, err)) return -1;
    return ReadSetting("release_version", version).IsError() ? -1 : 0;
}

// Each ardmesh has its own setting, named with its id: ardmesh 4 reads "ardmesh_number.4", the
// name that SetArdmeshNumber writes.
int ZQArdmesh::getArdmeshNumber(uint64_t& number) const {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpZQArdmeshGetArdmeshNumber, "ardmesh=" + std::to_string(m_uId), err)) return -1;
    std::string text;
    if (ReadSetting(("ardmesh_number." + std::to_string(m_uId)).c_str(), text).IsError()) return -1;
    // Scanned into a local so that a text that is no number leaves the caller's value alone.
    unsigned long long n = 0;
    if (std::sscanf(text.c_str(), "%llu", &n) != 1) return -1;
    number = n;
    return 0;
}

namespace centraladmin {

// Keeps one rule per copy; both periods are replaced together.
CYjError SetAgingRule(uint32_t copyId, uint64_t retainDays, uint64_t extendedRetainDays) {
    Connection db;
    return db.Exec("INSERT INTO aging_rule (copyid, retain_days, extended_days) VALUES (?1, ?2, ?3)"
                   " ON CONFLICT (copyid) DO UPDATE SET retain_days = excluded.retain_days,"
                   " extended_days = excluded.extended_days",
                   {int64_t{copyId}, static_cast<int64_t>(retainDays), static_cast<int64_t>(extendedRetainDays)});
}

// Wraps the password before it reaches the database. If wrapping fails, nothing is written and an
// earlier password stays in force.
CYjError SetNetworkPassword(std::string const& password) {
    std::string wrapped;
    try {
        wrapped = Zqc::wrapText(password.c_str());
    } catch (ZqException const&) {
        return Refuse(FXCODELOCATION, ArchiveManagerDS::kErrNotConfigured,
                      "the network password cannot be wrapped: no key-wrap secret is configured");
    }
    return WriteSetting(kNetworkPassword, wrapped);
}
// The name must stay equal to the one GetAHReleaseVersion reads.
CYjError SetReleaseVersion(std::string const& version) { return WriteSetting("release_version", version); }
CYjError SetArdmeshNumber(uint32_t ardmeshId, uint64_t number) {
    return WriteSetting("ardmesh_number." + std::to_string(ardmeshId), std::to_string(number));
}

// Replaces the whole row of this archive file and copy, so an empty text passed here also
// overwrites a key stored before. getAfileInfo reads these columns back and falls back to another
// copy's row if this copy has none.
CYjError SetAfileKeyTexts(uint64_t afId, uint32_t copyId, uint32_t keyKind, uint32_t encryptionType,
                          std::string const& dataEncKey, std::string const& rsaPriKey, uint32_t needPassPhrase) {
    Connection db;
    return db.Exec("INSERT OR REPLACE INTO afile_keytext (afid, copyid, key_kind, enc_type, data_key, rsa_key, need_pass)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   {static_cast<int64_t>(afId), int64_t{copyId}, int64_t{keyKind}, int64_t{encryptionType}, dataEncKey,
                    rsaPriKey, int64_t{needPassPhrase}});
}

// A repeated call for the same application replaces its type and client together.
CYjError SetApplication(int64_t appId, int64_t appType, std::string const& clientName) {
    Connection db;
    return db.Exec("INSERT INTO app (app_id, app_type, client) VALUES (?1, ?2, ?3)"
                   " ON CONFLICT (app_id) DO UPDATE SET app_type = excluded.app_type, client = excluded.client",
                   {appId, appType, clientName});
}

// Changes the mark alone and leaves the stored sizes as they are. An archive file that does not
// exist is no error here, unlike in closeAfile.
CYjError FailAfile(uint32_t copyId, uint64_t afId) {
    Connection db;
    return db.Exec("UPDATE afile SET closed = ?3 WHERE afid = ?1 AND copyid = ?2",
                   {static_cast<int64_t>(afId), int64_t{copyId}, kAfileFailed});
}

CYjError SetAppTypeParams(int64_t appType, std::string const& chunkSizeMB, std::string const& updateIntervalSec) {
    Connection db;
    // An empty text is stored as NULL, which keeps a parameter that is not set apart from one with
    // a text. As the update writes NULL too, passing an empty text clears an earlier value.
    auto opt = [](std::string const& s) -> centraldb::Value {
        if (s.empty()) return nullptr;
        return s;
    };
    return db.Exec("INSERT INTO app_type_param (app_type, chunk_size_mb, update_interval_sec) VALUES (?1, ?2, ?3)"
                   " ON CONFLICT (app_type) DO UPDATE SET chunk_size_mb = excluded.chunk_size_mb,"
                   " update_interval_sec = excluded.update_interval_sec",
                   {appType, opt(chunkSizeMB), opt(updateIntervalSec)});
}

}  // namespace centraladmin
