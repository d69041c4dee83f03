/*
 * Carries out tape commands by passing each to the virtual drive behind the object. A tape command
 * first clears the flags of the last operation, then asks drive() for the open drive, and records
 * end of file, end of data, early warning or incorrect length from the answer or from the
 * exception. The pass-through class adds identity, position, reservation, raw and WORM commands,
 * some of whose answers a script can replace. Every call opens its own session on the drive, so
 * nothing of the drive's state is held here between calls.
 */
#include "platform/scsi/ZqTape.h"

#include <cstdlib>

#include "platform/control/ZqControl.h"
#include "platform/scsi/ZqTapeDrive.h"
#include "platform/scsi/ZqTapeLab.h"

using zqtapelab::Drive;
namespace ops = zqcontrol::scsi;

std::atomic<bool> ZqTapeAlert::disableTapeAlert{false};

namespace {

std::string DriveFolderOf(UXScsiTarget const& target) { return zqtapelab::ResolveDevice(target.getPath()); }

// "41425a,00ff" -> {"ABZ", "\0\xff"}: a key is whatever bytes the drive holds. A test
// writes the script; a digit that is not hex reads as 0.
std::vector<std::string> ScriptedKeys(std::string const& text) {
    std::vector<std::string> keys;
    if (text.empty()) return keys;
    keys.emplace_back();
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == ',') {
            keys.emplace_back();
        } else if (at + 1 < text.size() && text[at + 1] != ',') {
            // The pair is used up whole, so the index skips its second digit. A digit left alone
            // before a comma or at the end adds nothing: "414" gives "A".
            char const pair[3] = {text[at], text[at + 1], '\0'};
            keys.back().push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
            ++at;
        }
    }
    return keys;
}

}  // namespace

ZqTapeAlert::ZqTapeAlert(UXScsiTarget const& target) {
    if (disableTapeAlert) return;
    Drive drive(DriveFolderOf(target), zqtapelab::CurrentInitiator());
    *this = drive.ReadAlerts();
}

bool ZqTapeAlert::areAlertsSupported(UXScsiTarget const& target) {
    if (disableTapeAlert) return false;
    Drive drive(DriveFolderOf(target), zqtapelab::CurrentInitiator());
    return drive.AlertsSupported();
}

bool ZqTapeAlert::anySet() const {
    for (bool f : m_Flags)
        if (f) return true;
    return false;
}

ZqTape::ZqTape() = default;

ZqTape::ZqTape(UXScsiTarget& target)
    : m_pDrive(std::make_unique<Drive>(zqtapelab::ResolveDevice(target.getPath()), zqtapelab::CurrentInitiator())) {}

ZqTape::~ZqTape() = default;

// The place is the operation name, used here just for the message. An object built without a
// target has no drive, so its commands end in this exception rather than in a null pointer.
Drive& ZqTape::drive(char const* place) {
    if (!m_pDrive) {
        std::string const text = std::string(place) + ": no tape device is open";
        UXScsi::log(1, text);
        throw ZqScsiNoDevice(text);
    }
    return *m_pDrive;
}

void ZqTape::rewind() {
    clearFlags();
    drive(ops::kOpRewind).Rewind();
}

void ZqTape::load() {
    clearFlags();
    drive(ops::kOpLoad).Load();
}

void ZqTape::unload() {
    clearFlags();
    drive(ops::kOpUnload).Unload();
}

void ZqTape::forwardFileMarks(int n) {
    clearFlags();
    // With this knob set the call returns before it touches the drive: the head stays, and no
    // exception or flag reports it.
    if (zqcontrol::Knobs::Get(ops::kSpaceNeverMeetsEOD).value_or(0) != 0) return;
    try {
        drive(ops::kOpForwardFileMarks).Space(n, true);
    } catch (ZqTapeEOD const&) {
        // The flag is set before the exception goes on, so a caller that catches it can still ask
        // isEOD().
        setEOD(true);
        throw;
    }
}

void ZqTape::backwardFileMarks(int n) {
    clearFlags();
    try {
        drive(ops::kOpBackwardFileMarks).Space(n, false);
    } catch (ZqTapeEOD const&) {
        setEOD(true);  // a negative count spaces forward
        throw;
    }
}

void ZqTape::positionToEOD() {
    clearFlags();
    drive(ops::kOpPositionToEOD).PositionToEOD();
}

void ZqTape::writeFileMark() {
    clearFlags();
    try {
        drive(ops::kOpWriteFileMark).WriteMark(m_bSyncWFM);
    } catch (ZqTapeException const& e) {
        // A mark written in the early-warning zone reports end of medium.
        if (e.getSense().key() == 0 && e.getSense().asc() == 0 && e.getSense().ascq() == 2) setLogicalEOT(true);
        // The exception goes on although the mark is on the tape. A mark that found no room has
        // sense key 0xD instead of 0, so it leaves the early-warning flag off.
        throw;
    }
}

void ZqTape::setBlockSize(int size) { drive(ops::kOpSetBlockSize).SetBlockSize(size); }

void ZqTape::setCompression(bool on) { drive(ops::kOpSetCompression).SetCompression(on); }

int ZqTape::read(unsigned char* buffer, int length) {
    clearFlags();
    // When the drive throws, the lines below are skipped and the flags stay cleared.
    zqtapelab::Transfer const t = drive(ops::kOpRead).Read(buffer, length);
    setEOF(t.eof);
    setEOD(t.eod);
    setILI(t.ili);
    return t.count;
}

int ZqTape::write(unsigned char const* buffer, int length) {
    clearFlags();
    zqtapelab::Transfer const t = drive(ops::kOpWrite).Write(buffer, length);
    setLogicalEOT(t.leot);
    return t.count;
}

ZqTapePT::ZqTapePT() = default;

// Works on a copy of the target, so the caller's own object keeps its handle and LUN. Open()
// throws for a missing or switched-off drive, so the handle is set last; 0 is enough, as isOpen()
// compares with -1.
ZqTapePT::ZqTapePT(UXScsiTarget& target, int) : ZqTape(target), m_Target(target) {
    Drive& d = drive(ops::kOpOpen);
    m_sInitiator = d.Initiator();
    m_Target.setLun(d.Open());
    m_Target.setHandle(0);
}

ZqTapePT::~ZqTapePT() = default;

std::string ZqTapePT::getSerialNumber() { return drive(ops::kOpGetSerialNumber).Serial(); }
std::string ZqTapePT::getVendor() { return drive(ops::kOpGetVendor).Vendor(); }
std::string ZqTapePT::getModel() { return drive(ops::kOpGetModel).Model(); }

int ZqTapePT::readPosition(int& position) {
    position = drive(ops::kOpReadPosition).Position();
    // The real command runs first, so its failures still reach the caller. Just the number is
    // replaced, and text that is no number reads as 0.
    if (auto scripted = zqcontrol::Script::Pop(ops::kScriptReadPosition))
        position = static_cast<int>(std::strtol(scripted->c_str(), nullptr, 10));
    return 0;
}

int ZqTapePT::getMediaType(int& mediaType) {
    mediaType = drive(ops::kOpGetMediaType).MediaType();
    return 0;
}

int ZqTapePT::testUnitReady(unsigned char* sense, int length) {
    return drive(ops::kOpTestUnitReady).TestUnitReady(sense, length);
}

int ZqTapePT::ReserveDrive() { return drive(ops::kOpReserveDrive).Reserve(); }

int ZqTapePT::ReleaseDrive() {
    drive(ops::kOpReleaseDrive).Release();
    return 1;
}

int ZqTapePT::ResetDrive() {
    drive(ops::kOpResetDrive).Reset(ops::kOpResetDrive);
    return 1;
}

int ZqTapePT::ResetBus() {
    drive(ops::kOpResetBus).Reset(ops::kOpResetBus);
    return 1;
}

void ZqTapePT::persistReserveIn(bool readKeys, unsigned long long& generation, std::vector<std::string>& keys,
                                std::vector<unsigned char>& types) {
    drive(ops::kOpPersistReserveIn).PersistIn(readKeys, generation, keys, types);
    if (auto scripted = zqcontrol::Script::Pop(ops::kScriptPersistInKeys)) {
        keys = ScriptedKeys(*scripted);
        // READ KEYS reports no types; READ RESERVATION gets one type for each scripted key. The
        // generation stays the drive's own.
        types.assign(readKeys ? 0 : keys.size(), static_cast<unsigned char>(PR_WRITE_EXCLUSIVE));
    }
}

void ZqTapePT::persistentReserveOut(std::string const& key, std::string const& serviceActionKey, _PR_OP action,
                                    _PR_TYPE type) {
    drive(ops::kOpPersistentReserveOut).PersistOut(key, serviceActionKey, action, type);
}

int ZqTapePT::sendSCSI(unsigned char const* cdb, int cdbLength, unsigned char* buffer, int bufferLength, bool dataOut,
                       bool, unsigned char* sense, int senseLength, unsigned int) {
    return drive(ops::kOpSendSCSI).SendScsi(cdb, cdbLength, buffer, bufferLength, dataOut, sense, senseLength);
}

bool ZqTapePT::WormTest(char const* op, int& worm) { return drive(op).Worm(op, worm); }

// The five family tests ask the same question of the cartridge header, so the answer does not
// depend on which one is called.
bool ZqTapePT::isAITWormCartridge(int& worm) { return WormTest(ops::kOpWormTest, worm); }
bool ZqTapePT::is3592WormCartridge(int& worm) { return WormTest(ops::kOpWormTest, worm); }
bool ZqTapePT::isSTKVolSafeWormCartridge(int& worm) { return WormTest(ops::kOpWormTest, worm); }
bool ZqTapePT::isDLTWormCartridge(int& worm) { return WormTest(ops::kOpWormTest, worm); }
bool ZqTapePT::isLTOWormCartridge(int& worm) { return WormTest(ops::kOpWormTest, worm); }

bool ZqTapePT::convertToDLTWormCartridge(int) { return drive(ops::kOpConvertToWorm).ConvertToWorm(); }

bool ZqTapePT::isEncrypting() const { return driveIfAny() && driveIfAny()->Encrypting(); }
