/*
 * Finds, checks and keeps the on-media label of a backup volume, and decides from it whether
 * reading may go on. A disk label is read at the size of its file, a tape label by trying block
 * sizes; both end in the same read, which checks the block, keeps it in m_szOML, saves a copy and
 * sees to its database row. The password check works on that kept label, so a read has to succeed
 * first. A separate path compares a mounted volume with the catalogue and leaves m_szOML alone.
 * Causes of failure travel in m_nLastErrorCode and m_sLastErrorMsg.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DataMover2/DataMoverBase.h"
#include "common/DurableFile.h"
#include "platform/base/YjError.h"
#include "platform/base/YjFile.h"
#include "platform/base/YjLibrary.h"
#include "platform/base/ZqWipe.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FileInterface.h"
#include "platform/label/ZQOnMediaLabelLib.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"

namespace {

constexpr char kReadOML[] = "CDRRestoreUtil::readOML";
constexpr char kVerifyPassword[] = "CDRRestoreUtil::verifyMediaPassword";
constexpr char kDisableScsi2Reservation[] = "bDisableScsi2Reservation";
constexpr char kMediaManagerClientLib[] = "libZQMMclientAPI.so";
constexpr char kVerifyPasswordFn[] = "callVerifyMediaPasswordForTapeCatalog";
// The C++ mangled form of the same name. Its tail iiixPcRb spells the parameters int, int, int,
// long long, char*, bool&, so it has to change together with VerifyPasswordFn.
constexpr char kVerifyPasswordFnDecorated[] = "_Z37callVerifyMediaPasswordForTapeCatalogiiixPcRb";
// First argument of the password function: the caller is the tape catalogue.
constexpr int kPasswordCaller = 2;
// A media password shorter than this means the media carry none.
constexpr size_t kMinPasswordChars = 2;

constexpr int kKB = 1024;
// Tape sizes are tried by doubling from here: 32, 64, 128, 256, 512, 1024 and 2048 KB, seven
// attempts at most.
constexpr int kTapeFirstProbeKB = 32;
constexpr int kTapeLastProbeKB = 2048;
// A disk label file beyond this is damage, not a label: it is never read into memory.
constexpr int kDiskLastBlockKB = 16 * 1024;

using VerifyPasswordFn = int (*)(int, int, int, long long, char*, bool&);

// Tabs after each field name in the logged label, in field order from LabelVersion on.
struct LoggedField {
    zqlabel::Field field;
    char const* tabs;
};
constexpr LoggedField kLoggedFields[] = {
    {zqlabel::Field::LabelVersion, "\t\t"},       {zqlabel::Field::MMSArdmeshId, "\t\t"},
    {zqlabel::Field::LabelType, "\t\t\t"},        {zqlabel::Field::Vendor, "\t\t\t\t"},
    {zqlabel::Field::MediaCreationTime, "\t"},    {zqlabel::Field::Application, "\t\t\t"},
    {zqlabel::Field::MediaName, "\t\t\t"},        {zqlabel::Field::MediaID, "\t\t\t\t"},
    {zqlabel::Field::LabelGUID, "\t\t\t"},        {zqlabel::Field::BarCode, "\t\t\t\t"},
    {zqlabel::Field::SideName, "\t\t\t"},         {zqlabel::Field::FriendlyName, "\t\t"},
    {zqlabel::Field::CheckSum, "\t\t\t"},         {zqlabel::Field::StoragePolicyId, "\t\t"},
    {zqlabel::Field::LastMediaID, "\t\t\t"},      {zqlabel::Field::LastMediaBarCode, "\t"},
    {zqlabel::Field::LastMediaSideName, "\t"},    {zqlabel::Field::MediaGroupID, "\t\t"},
    {zqlabel::Field::CopyID, "\t\t\t\t"},         {zqlabel::Field::DRUserName, "\t\t\t"},
    {zqlabel::Field::DRPassword, "\t\t\t"},
};
// Shown in place of a media password: the log never holds it, nor its length.
constexpr char kMaskedPassword[] = "********";

// Copies a label field into a record field, cut to the record field with its NUL.
template <size_t N>
void CopyLabelField(char (&to)[N], char const* from) {
    // strncpy writes no NUL when the source fills the count, so the last byte is set by hand. With
    // a char[4] target, "ABCDE" is stored as "ABC".
    std::strncpy(to, from, N - 1);
    to[N - 1] = '\0';
}

// A decimal field read whole: digits only (a leading sign allowed), else false.
bool DecimalField(char const* text, long long& value) {
    // strtoll leaves errno untouched on success, so it is cleared first; otherwise an older ERANGE
    // would reject a good number. The end pointer must reach the NUL: "12" passes, "12a" stops at
    // the letter and fails, and a number too large for long long fails through errno. The value
    // may be written even when the result is false.
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

}  // namespace

// Chooses the block size for the label read and hands the work to readOML(int). For disk the size
// comes from the label file itself; for tape nothing tells it beforehand, so ProbeTapeLabel tries
// sizes in turn.
bool CDRRestoreUtil::readOML() {
    if (m_nMediaType == kDrDiskMediaType) {
        std::string file = m_sAccessPath;
        if (file.empty() || file.back() != '/') file += '/';
        file += zqlabel::kDiskLabelFile;
        CYjFile label;
        // Opening the file first gives the caller the system's own reason when the label is
        // missing or unreadable.
        if (CYjError const e = label.Open(file.c_str(), CFileInterface::kOpenSetRead, 0); e.IsError()) {
            m_log.Debug(kReadOML, "faied to open the oml file [%s]", file.c_str());
            m_nLastErrorCode = DrUtilErr::kNoLabel;
            m_sLastErrorMsg = "the label cannot be opened: " + FXErrorUtil::Text(e);
            return false;
        }
        struct stat st {};
        if (CYjFile::Stat(file.c_str(), &st).IsError()) {
            m_log.Debug(kReadOML, "faied to get the oml file size for [%s]", file.c_str());
            return false;
        }
        // The comparison is made in off_t, before any narrowing. The limit of 16 MB keeps the
        // casts to int32_t and int further down within range.
        if (st.st_size > static_cast<off_t>(kDiskLastBlockKB) * kKB) {
            m_log.Debug(kReadOML, "ERROR: OML file [%s] of [%lld] bytes is larger than any block", file.c_str(),
                        static_cast<long long>(st.st_size));
            m_nBlockSize = 0;
            m_nLastErrorCode = DrUtilErr::kNoLabel;
            return false;
        }
        // Whole kilobytes only: 65536 bytes give 64, and 1536 bytes give 1 with the rest dropped.
        // The read at the end still uses the full byte count.
        m_nBlockSize = static_cast<int32_t>(st.st_size / kKB);
        m_log.Debug(kReadOML, "Magnetic OML file size for [%s] is [%d]", file.c_str(), m_nBlockSize);
        // A label file under 1 KB gives no block size the volume could have been written with.
        if (m_nBlockSize < 1) {
            m_log.Debug(kReadOML, "ERROR: OML file [%s] is smaller than 1KB", file.c_str());
            m_nLastErrorCode = DrUtilErr::kNoLabel;
            return false;
        }
        // The label fills one block of the volume: the volume's block size is the file's, and
        // the label is read whole at that size, whatever size wrote it.
        return readOML(static_cast<int>(st.st_size));
    }

    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // that ProbeTapeLabel takes. A capture here would no longer compile.
    return ProbeTapeLabel([](CDRRestoreUtil& self, int blockBytes) { return self.readOML(blockBytes); });
}

// Without NDMP the first size that reads wins. With NDMP the loop goes on to larger sizes and
// stops at the first failure after a success, then reads once more at the last good size. If 32
// and 64 KB read and 128 KB fails, and the 64 KB read reported 64, the final read uses 64 KB.
// False means that no size gave a usable label.
bool CDRRestoreUtil::ProbeTapeLabel(bool (*tryRead)(CDRRestoreUtil& self, int blockBytes)) {
    int lastGoodKB = 0;
    for (int kb = kTapeFirstProbeKB; kb <= kTapeLastProbeKB; kb *= 2) {
        bool const ok = tryRead(*this, kb * kKB);
        if (!m_bNdmp) {
            if (ok) return true;
            continue;
        }
        if (ok) {
            // Kept in a local because a later attempt can overwrite m_nBlockSize and still fail.
            // It is the size the library reported, which need not be the size asked for.
            lastGoodKB = m_nBlockSize;
            continue;
        }
        // Failures before the first success are passed over, since the tape may have been written
        // with a larger block than those tried so far.
        if (lastGoodKB > 0) break;
    }
    if (!m_bNdmp || lastGoodKB == 0) return false;
    // Also when every size read: the label is then read, logged, saved and stored at the
    // size the last read reported.
    m_bNdmpBlockSizeProbed = true;
    // This time the flag is set, so readOML(int) does not stop after the check but also logs,
    // saves and records the label.
    return tryRead(*this, lastGoodKB * kKB);
}

// One complete attempt at a given block size: read, check, keep in m_szOML, then log, save and
// record. A probe may call it several times, so a false result can simply mean the wrong size.
// While NDMP sizes are still being tried it returns true right after the check, with nothing saved
// or recorded.
bool CDRRestoreUtil::readOML(int blockBytes) {
    char message[128];
    std::snprintf(message, sizeof message, "Verifying Media, %dKB block size...", blockBytes / kKB);
    std::string shown = message;
    DisplayMsg(shown, DrDisplay::kInfo);
    m_log.Debug(kReadOML, "%s", message);

    if (blockBytes < 1) return false;
    std::unique_ptr<char[]> owned(new char[static_cast<size_t>(blockBytes)]());
    // Cleared before the read so that a failed attempt leaves no label of an earlier medium behind
    // for OMLField to return.
    std::memset(m_szOML, 0, sizeof m_szOML);
    // The library may hand back a buffer of its own in place of ours.
    char* buffer = owned.get();
    int32_t usedBytes = 0;
    if (!readLabelBlock(blockBytes, buffer, usedBytes) || !checkLabel(buffer, usedBytes, blockBytes)) return false;

    std::memcpy(m_szOML, buffer, sizeof m_szOML);
    zqlabel::FieldPlace const& friendly = zqlabel::Place(zqlabel::Field::FriendlyName);
    // The kept label carries the block size in KB in place of the friendly name, as decimal text
    // such as "64". The whole field is cleared first, because snprintf writes just the digits and
    // one NUL and the rest of the old name would stay behind them.
    std::memset(m_szOML + friendly.offset, 0, friendly.width);
    std::snprintf(m_szOML + friendly.offset, friendly.width, "%d", m_nBlockSize);

    if (OMLField(zqlabel::Field::LabelGUID)[0] == '1') m_log.Debug(kReadOML, "ERTape Detected.");

    // The label is good, but a larger block may read as well. Saving and recording wait for the
    // last read, which ProbeTapeLabel makes with the flag set.
    if (m_bNdmp && !m_bNdmpBlockSizeProbed) {
        m_log.Debug(kReadOML, "Attempt to find out largest block size for NDMP tape");
        return true;
    }
    logLabel();
    // Puts the changed label back into the block, so that the saved copy holds the block size too
    // and not the name found on the medium.
    std::memcpy(buffer, m_szOML, sizeof m_szOML);
    if (!GenerateOMLfile(buffer, blockBytes)) {
        m_nLastErrorCode = DrUtilErr::kLabelRecord;
        return false;
    }
    return recordLabel();
}

// Reads one block from the medium without judging its contents, for both readOML(int) and
// isCataloguedMedium. On success usedBytes and m_nBlockSize hold the size the library reports, and
// the old error text is gone. The library object lives only for this call, so each attempt opens
// the medium anew.
bool CDRRestoreUtil::readLabelBlock(int blockBytes, char*& buffer, int32_t& usedBytes) {
    std::string path = m_sAccessPath;
    if (m_nMediaType == kDrDiskMediaType && !path.empty() && path.back() == '/') path.pop_back();

    std::unique_ptr<ZQOnMediaLabelLib, void (*)(ZQOnMediaLabelLib*)> lib(
        CreateOMLLibObject(m_nMediaType, path.data()), [](ZQOnMediaLabelLib* p) { delete p; });
    if (!lib) {
        m_log.Debug(kReadOML, "Failed to create OML Lib object for media type[%d], access path [%s]", m_nMediaType,
                    path.c_str());
        m_nLastErrorCode = DrUtilErr::kLabelOrReaderSetUp;
        return false;
    }
    if (lib->OpenMedia(blockBytes, path, -1, -1) != 0) {
        m_log.Debug(kReadOML, "Failed to open the medium, block size [%d] access path [%s]", blockBytes, path.c_str());
        m_nLastErrorCode = DrUtilErr::kLabelOrReaderSetUp;
        std::string const cause = lib->FailureText();
        m_sLastErrorMsg = "the medium cannot be opened" + (cause.empty() ? std::string() : ": " + cause);
        return false;
    }
    // Both a non-zero result and a null buffer count as a failed read, since the next test looks
    // at the first byte. Only the message is set here; m_nLastErrorCode keeps its value.
    if (lib->ReadOML(buffer, blockBytes, -1) != 0 || !buffer) {
        m_log.Debug(kReadOML, "Failed to read OML from the media. Block size[%d]", blockBytes);
        // The medium's own cause, for the line that reports the failure rather than the log.
        std::string const cause = lib->FailureText();
        m_sLastErrorMsg = "the label cannot be read" + (cause.empty() ? std::string() : ": " + cause);
        return false;
    }
    // The read worked but the block starts with a NUL, which is taken as a medium without a label.
    // That is reported with its own code, apart from a medium that cannot be opened.
    if (buffer[0] == '\0') {
        m_log.Debug(kReadOML, "Error:: The media contains no OML");
        m_nLastErrorCode = DrUtilErr::kNoLabel;
        return false;
    }
    usedBytes = lib->GetVolumeBlockSizeUsed();
    // Integer division: 65536 bytes give 64, and anything under 1024 bytes gives 0, which
    // ProbeTapeLabel does not count as a good size.
    m_nBlockSize = usedBytes / kKB;
    // A probe at another block size that failed before says nothing about this medium.
    m_sLastErrorMsg.clear();
    return true;
}

// Checks the form of the label and picks the length to examine. The reported size is used only
// when it lies between 1 and blockBytes - 1. With 65536 bytes asked for, a report of 32768 limits
// the check to 32768, while 0 or 131072 falls back to 65536, so parsing stays inside the block
// that was asked for.
bool CDRRestoreUtil::checkLabel(char const* buffer, int32_t usedBytes, int blockBytes) {
    // Every field is read as a text below: a label cut short or with a field that runs to its
    // end is refused before any of them is.
    size_t const labelBytes = usedBytes > 0 && usedBytes < blockBytes ? static_cast<size_t>(usedBytes)
                                                                     : static_cast<size_t>(blockBytes);
    zqlabel::Label label;
    zqlabel::Fault const fault = zqlabel::Parse(buffer, labelBytes, label);
    if (fault == zqlabel::Fault::BadMagic) {
        m_log.Debug(kReadOML, "ERROR: Tape is not Tesmar Media. Did not find ZQ_MagicNumber.");
        m_nLastErrorCode = DrUtilErr::kNoLabel;
        return false;
    }
    if (fault != zqlabel::Fault::None) {
        m_log.Debug(kReadOML, "ERROR: The media label is damaged: %s", zqlabel::FaultText(fault));
        m_nLastErrorCode = DrUtilErr::kNoLabel;
        return false;
    }
    return true;
}

// Tells whether the mounted volume is the one the catalogue names for this chunk. It tries block
// sizes until a label can be read, and that first label decides, match or not. It goes through
// readLabelBlock, so m_nBlockSize changes on the way and the caller has to set it again.
bool CDRRestoreUtil::isCataloguedMedium(ChunkInfoRec const& chunk) {
    bool const disk = m_nMediaType == kDrDiskMediaType;
    std::string const catalogued = FieldText(chunk.mediaId);
    // The result starts as not verified and the reason as no readable label. If each size fails,
    // the loop ends with both unchanged and the volume is refused.
    int64_t code = MMErr::kMediaNotVerified;
    std::string why = "no label can be read from it (the catalogue holds media id " + catalogued + ")";
    std::string folder = m_sAccessPath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string const labelFile = folder + "/" + zqlabel::kDiskLabelFile;
    struct stat st {};
    if (disk && CYjFile::Stat(labelFile.c_str(), &st).IsError()) {
        why = "its label " + labelFile + " is missing (the catalogue holds media id " + catalogued + ")";
    } else {
        // A disk volume's label fills one of its blocks, whatever their size.
        int const lastKB = disk ? kDiskLastBlockKB : kTapeLastProbeKB;
        // Tape stops at 2048 KB after seven sizes; disk goes on to 16384 KB, which makes ten.
        for (int kb = kTapeFirstProbeKB; kb <= lastKB; kb *= 2) {
            std::vector<char> block(static_cast<size_t>(kb) * kKB);
            char* buffer = block.data();
            int32_t usedBytes = 0;
            if (!readLabelBlock(kb * kKB, buffer, usedBytes)) continue;
            size_t const labelBytes =
                usedBytes > 0 && usedBytes < kb * kKB ? static_cast<size_t>(usedBytes) : block.size();
            code = ZQMMGroups::CheckTapeLabel(buffer, labelBytes, catalogued, why);
            break;
        }
    }
    if (code == 0) return true;
    m_nLastErrorCode = static_cast<int32_t>(code);
    std::string const medium = disk ? "volume folder " + folder : "cartridge " + FieldText(chunk.barcode);
    char const* const where = disk ? "at that path" : "under that barcode";
    // Replaces the text left by the last failed read attempt with one that names the volume and
    // the catalogue's media id.
    m_sLastErrorMsg = medium + " is refused as the one the catalogue holds " + where + ": " + why;
    m_log.Debug(kReadOML, "%s", m_sLastErrorMsg.c_str());
    return false;
}

void CDRRestoreUtil::logLabel() {
    m_log.Debug(kReadOML, "\r\n\r\n------------------------ On Media Label Start------------------------\r\n");
    for (LoggedField const& f : kLoggedFields) {
        char const* text = OMLField(f.field);
        // An empty password is left empty, so the log still shows whether the label has one.
        if (f.field == zqlabel::Field::DRPassword && *text) text = kMaskedPassword;
        m_log.Debug(kReadOML, "\t%s%s:%s", zqlabel::Place(f.field).name, f.tabs, text);
    }
    m_log.Debug(kReadOML, "\r\n\r\n------------------------ On Media Label End------------------------\r\n");
}

// Adds a database row for the label unless one with its media id is there already; an existing row
// is left as it is. Reading the same medium twice therefore adds no second row.
bool CDRRestoreUtil::recordLabel() {
    OMLDataRec rec {};
    char mediaId[sizeof rec.mediaId] = {};
    CopyLabelField(mediaId, OMLField(zqlabel::Field::MediaID));
    // A missing database becomes an error code here and leaves through the branch for errors other
    // than "not found". Past that branch m_pDatabase is known to be set.
    int const found = m_pDatabase ? m_pDatabase->GetOMLDataInfo(mediaId, &rec) : kDrDbMissingArgument;
    if (found == kDrDbOk) return true;
    if (found != kDrDbNotFound) {
        m_log.debug(0, "readOML", "Failed to get OML Data from from Database. Error [%d]", found);
        m_nLastErrorCode = DrUtilErr::kLabelRecord;
        return false;
    }
    // Starts again from an empty record, so nothing the lookup may have written reaches the new
    // row.
    rec = OMLDataRec {};
    CopyLabelField(rec.mediaId, OMLField(zqlabel::Field::MediaID));
    // atol gives 0 for text that is not a number, so an empty group or creation time is stored as
    // 0.
    rec.mediaGroupId = static_cast<int32_t>(std::atol(OMLField(zqlabel::Field::MediaGroupID)));
    CopyLabelField(rec.mediaName, OMLField(zqlabel::Field::MediaName));
    CopyLabelField(rec.adminDomainId, OMLField(zqlabel::Field::MMSArdmeshId));
    rec.creationTime = static_cast<int32_t>(std::atol(OMLField(zqlabel::Field::MediaCreationTime)));
    int const added = m_pDatabase->AddOMLData(&rec);
    if (added != kDrDbOk) {
        m_log.debug(0, "readOML", "Failed to insert OML Data. Error [%d]", added);
        m_nLastErrorCode = DrUtilErr::kLabelRecord;
        return false;
    }
    return true;
}

// Saves the label block in the catalogue folder. A null buffer or a length below 1 takes the same
// way out as a failed write, so in both cases the older copy is removed and false is returned.
bool CDRRestoreUtil::GenerateOMLfile(char* buffer, int length) {
    std::string const file = m_sCatalogDbPath + "/" + kSavedLabelFile;
    // The label may carry the media password: the copy is for this host's user alone.
    CYjError e = buffer && length > 0
                     ? ReplaceFileDurably(file, buffer, static_cast<size_t>(length), 0600)
                     : FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "No label bytes to save");
    if (!e.IsError()) return true;
    m_log.debug(0, "GenerateOMLfile", "MediaLabel file cannot be written to metadata location %s: %s", file.c_str(),
                e.AsString().c_str());
    // A copy left from another medium would stand for this one's.
    (void)std::remove(file.c_str());
    return false;
}

// Builds the label reader for a media type: types from kDrTapeMediaType to kMediaTypeMaxTape, both
// included, get the tape reader, and other values get the magnetic one. The caller owns the result
// and has to delete it. Null comes back only when the tape reader's set-up fails.
ZQOnMediaLabelLib* CDRRestoreUtil::CreateOMLLibObject(int mediaType, char* accessPath) {
    // Only the value's presence counts: any value switches the reservation off.
    ZQPlatformInfo reg;
    std::string value;
    bool const reserve = reg.getString(ZqRegNames::kCargohost, kDisableScsi2Reservation, value) == 0;
    std::string const path = accessPath ? accessPath : "";

    if (mediaType >= kDrTapeMediaType && mediaType <= DataMoverBaseTapeCat::kMediaTypeMaxTape) {
        bool ok = false;
        // The constructor reports its outcome through ok, so an object exists even after a failure
        // and has to be deleted before null is returned.
        ZqTapeOMLLib* lib = m_bNdmp ? new ZqTapeOMLLib(mediaType, path, 0, reserve, m_sNdmpHost, m_sNdmpString2,
                                                       m_sNdmpString3, nullptr, ok)
                                    : new ZqTapeOMLLib(mediaType, path, 0, reserve, nullptr, ok);
        if (!ok) {
            delete lib;
            return nullptr;
        }
        return lib;
    }
    return new ZqMagneticOMLLib();
}

void CDRRestoreUtil::DeleteOMLLibObject(ZQOnMediaLabelLib* lib) { delete lib; }

// Checks the label's media password through a function in the Media Manager client library, loaded
// at run time. True means that the label has no password or that the library confirmed it. A label
// without a valid domain id is refused before the password is looked at.
bool CDRRestoreUtil::verifyMediaPassword() {
    long long domainId = 0;
    if (!DecimalField(OMLField(zqlabel::Field::MMSArdmeshId), domainId) || domainId < 1) {
        m_log.Debug(kVerifyPassword,
                    "ERROR: The media was not written by an Ardmesh (domain id [%s]). Tape import job cannot proceed.",
                    OMLField(zqlabel::Field::MMSArdmeshId));
        m_nLastErrorCode = DrUtilErr::kLabelOrReaderSetUp;
        return false;
    }
    long long const jobId = static_cast<long long>(m_nJobId);
    int const storagePolicyId = std::atoi(OMLField(zqlabel::Field::StoragePolicyId));
    zqlabel::FieldPlace const& pwPlace = zqlabel::Place(zqlabel::Field::DRPassword);
    // The array size comes from the field's width at compile time, so the copy below fits exactly.
    // The last byte is then forced to NUL, because a field filled to its end would leave strlen
    // without a stop.
    char password[zqlabel::Place(zqlabel::Field::DRPassword).width] = {};
    std::memcpy(password, OMLField(zqlabel::Field::DRPassword), pwPlace.width);
    password[sizeof password - 1] = '\0';
    m_log.Debug(kVerifyPassword, "Checking for media password..");

    // The destructor wipes this copy of the password on each return below, so a new early return
    // needs no clean-up of its own. No return may be put between the copy above and this object.
    struct Wipe {
        char* p;
        ~Wipe() { ZqWipe(p, sizeof password); }
    } wipe{password};

    // Media without a password pass here, before any library is looked for, so they can be
    // imported on a host that lacks it.
    if (std::strlen(password) < kMinPasswordChars) return true;

    ZQPI_PlatformBase base;
    // Trailing slashes go before "64" is added, since it extends the last folder's name. A home of
    // /srv/base/ gives /srv/base64 for the first choice; with the slash kept it would be a folder
    // named 64 inside base.
    std::string const home = base.getBaseHomeDirectory();
    std::string primary = home;
    while (!primary.empty() && primary.back() == '/') primary.pop_back();
    primary = CYjPath::Append(primary + "64", kMediaManagerClientLib);
    std::string const alternate = CYjPath::Append(home, kMediaManagerClientLib);
    // An error while looking for the file counts as a missing file, and the alternate path is then
    // the only one tried.
    bool primaryExists = false;
    bool const usePrimary = !CYjPath::Exists(primary.c_str(), primaryExists).IsError() && primaryExists;

    CYjLibrary library;
    std::string const& chosen = usePrimary ? primary : alternate;
    // Without the library the password cannot be checked: the medium is not read.
    auto const noLibrary = [&] {
        m_nLastErrorCode = DrUtilErr::kMediaPassword;
        m_sLastErrorMsg = std::string("the media label asks for a media password, and the password library ") +
                          kMediaManagerClientLib + " that checks it cannot be loaded from " + alternate +
                          (usePrimary ? " or " + primary : std::string());
        return false;
    };
    // A first choice that exists but does not load still gets a second try at the alternate path.
    // When the alternate was already the chosen one, there is nothing left to try.
    if (!library.Load(chosen.c_str())) {
        m_log.Debug(kVerifyPassword, "Failed load library '%s': %s ", chosen.c_str(), library.GetErrorText());
        if (!usePrimary) return noLibrary();
        m_log.Debug(kVerifyPassword, "Loading from alternate path");
        if (!library.Load(alternate.c_str())) {
            m_log.Debug(kVerifyPassword, "Failed load library '%s': %s ", alternate.c_str(), library.GetErrorText());
            return noLibrary();
        }
    }
    // The plain name is looked up first and the mangled one only if that fails, so the library may
    // export the function either way.
    void* address = nullptr;
    if (!library.GetSymbol(kVerifyPasswordFn, address) && !library.GetSymbol(kVerifyPasswordFnDecorated, address)) {
        m_log.Debug(kVerifyPassword, "Library Handler Failed to get address : %s", library.GetErrorText());
        return false;
    }
    if (!address) {
        m_log.Debug(kVerifyPassword, "Library Handler failed to initialise..");
        return false;
    }
    // The cast is not checked by anything: if the library's function had other parameters, the
    // call would still compile and pass wrong arguments.
    auto const verify = reinterpret_cast<VerifyPasswordFn>(address);
    // Starts as false, so a function that returns without setting it leads to a refusal.
    bool matched = false;
    int const result = verify(kPasswordCaller, static_cast<int>(domainId), storagePolicyId, jobId, password, matched);
    // -1 means that the check itself could not be made. For any other result the answer lies in
    // matched alone.
    if (result == -1) {
        m_log.Debug(kVerifyPassword,
                    "ERROR: verifyMediaPasswordForTapeCatalog is failed. Tape Import job will be terminated..");
        m_nLastErrorCode = DrUtilErr::kMediaPassword;
        return false;
    }
    if (!matched) {
        m_log.Debug(kVerifyPassword,
                    "ERROR: Media passwords did not match with the password on OML. Tape Import job will be "
                    "terminated..");
        m_nLastErrorCode = DrUtilErr::kMediaPassword;
        return false;
    }
    m_log.Debug(kVerifyPassword, "Media password is matched with the password on OML, tape import will continue "
                                 "reading media..");
    return true;
}
