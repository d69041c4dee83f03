// Operator texts of the tape device implementation: TapeAlert flags and sense data.
#include <cstdio>
#include <map>
#include <string>

#include "ZQScsiTape/ZQBaseTapeImpl.h"
#include "platform/server/MMErrorCodes.h"

namespace {

// Pairs the two texts kept for one TapeAlert flag, so that a single table serves both
// getAlertString and getAlertRecString. Both pointers refer to string literals, which live as long
// as the program: nothing is owned or freed here, and copying an entry copies two pointers, not
// the text.
struct AlertText {
    // States the condition behind the flag; AlertTextOf picks it when recommendation is false. The
    // text brings its own line breaks, the closing one included, so code that prints it need not
    // add another.
    char const* message;
    // Explains the condition to the operator or lists the steps to take, often over several lines.
    // Neighbouring literals in the table join into one string, so the comma between the two fields
    // matters: without it the recommendation would be glued to the message and this pointer would
    // be null, and AlertTextOf would then assign a null pointer to a std::string, which is
    // undefined behaviour.
    char const* recommendation;
};

// TapeAlert flags 01h-2Eh and 32h-36h; the others have no text.
std::map<unsigned int, AlertText> const& AlertTexts() {
    // Built on the first call and constant afterwards. The language makes this initialisation safe
    // against concurrent first calls, and later lookups only read, so no lock is needed. If
    // building the map throws, for instance for lack of memory, the static counts as not
    // initialised and the next call tries again. The map sorts by flag number, so the order of the
    // entries is for the reader only; if a number were entered twice, the first entry would stay
    // and the second would be dropped silently.
    static std::map<unsigned int, AlertText> const table = {
        {0x01, {"The drive is having severe trouble reading.\n",
                "The tape drive is having problems reading data.  No data has been lost, but\n"
                "there has been a reduction in the performance of the tape.\n"}},
        {0x02, {"The drive is having severe trouble writing.\n",
                "The tape drive is having problems writing data.  No data has been lost, but\n"
                "there has been a reduction in the capacity of the tape.\n"}},
        {0x03, {"The drive had a hard read or write error.\n",
                "The operation has stopped because an error has occurred while reading\n"
                "or writing data which the drive cannot correct.\n"}},
        {0x04, {"Media can no longer be written, read or performance is severly degraded.\n",
                "Your data is at risk:\n"
                "1. Copy any data you require from this tape.\n"
                "2. Do not use this tape again.\n"
                "3. Restart the operation with a different tape.\n"}},
        {0x05, {"The drive can no longer read data from the tape.\n",
                "The tape is damaged or the drive is faulty.\n"
                "Call the tape drive supplier helpline.\n"}},
        {0x06, {"The drive can no longer write data to the tape.\n",
                "The tape is from a faulty batch or the tape drive is faulty:\n"
                "1. Use a good tape to test the drive.\n"
                "2. If the problem persists, call the tape drive supplier helpline.\n"}},
        {0x07, {"The media has exceeded its specified life.\n",
                "The tape cartridge has reached the end of its calculated useful life:\n"
                "1. Copy any data you need to another tape.\n"
                "2. Discard the old tape.\n"}},
        {0x08, {"The drive has not been able to read the MRS stripes.\n",
                "The tape cartridge is not data-grade.  Any data you back up to the tape\n"
                "is at risk.  Replace the cartridge with a data-grade tape.\n"}},
        {0x09, {"Write command is attempted to a write protected tape.\n",
                "You are trying to write to a write-protected cartridge.\n"
                "Remove the write-protection or use another tape.\n"}},
        {0x0A, {"Manual or tesmar unload attempted when prevent media removal on.\n",
                "You cannot eject the cartridge because the tape drive is in use.\n"
                "Wait until the operation is complete before ejecting the cartridge.\n"}},
        {0x0B, {"Cleaning tape loaded into drive.\n",
                "The tape in the drive is a cleaning cartridge.\n"}},
        {0x0C, {"Attempted loaded of unsupported tape format.\n",
                "You have tried to load a cartridge of a type which is not supported\n"
                "by this drive.\n"}},
        {0x0D, {"Tape snapped or cut in the drive where media can be ejected.\n",
                "The operation has failed because the tape in the drive has snapped:\n"
                "1. Discard the old tape.\n"
                "2. Restart the operation with a different tape.\n"}},
        {0x0E, {"Tape snapped or cur in the drive where media cannot be ejected.\n",
                "The operation has failed because the tape in the drive has snapped:\n"
                "1. Do not attempt to extract the tape cartridge.\n"
                "2. Call the tape drive supplier helpline.\n"}},
        {0x0F, {"Memory chip failed in catridge.\n",
                "The memory in the tape cartridge has failed, which reduces performance.\n"
                "Do not use the cartridge for further backup operations.\n"}},
        {0x10, {"Manual or forced eject while drive actively writing or reading.\n",
                "The operation has failed because the tape cartridge was manually ejected\n"
                "while the tape drive was actively writing or reading.\n"}},
        {0x11, {"Media loaded that is read-only format.\n",
                "You have loaded a cartridge of a type that is read-only in this drive.\n"
                "The cartridge will appear as write-protected.\n"}},
        {0x12, {"Tape drive powered down with tape loaded, or permanent errror prevented the tape \n"
                "directory being updated.\n",
                "The directory on the tape cartridge has been corrupted.\n"
                "File search performance will be degraded.\n"
                "The tape directory can be rebuilt by reading all the data on the cartridge.\n"}},
        {0x13, {"Media may have exceeded its specified number of passes.\n",
                "The tape cartridge is nearing the end of its calculated life.\n"
                "It is recommended that you:\n"
                "1. Use another tape cartridge for your next backup.\n"
                "2. Store this tape cartridge in a safe place in case you need to restore data from it.\n"}},
        {0x14, {"The drive thinks it has a head clog or needs cleaning.\n",
                "The tape drive needs cleaning:\n"
                "1. If the operation has stopped, eject the tape and clean the drive.\n"
                "2. If the operation has not stopped, wait for it to finish and then clean the drive.\n"
                "Check the tape drive users manual for device specific cleaning instructions.\n"}},
        {0x15, {"The drive is ready for a periodic clean.\n",
                "The tape drive is due for routine cleaning:\n"
                "1. Wait for the current operation to finish.\n"
                "2. Then use a cleaning cartridge.\n"
                "Check the tape drive users manual for device specific cleaning instructions.\n"}},
        {0x16, {"The cleaning tape has expired.\n",
                "The last cleaning cartridge used in the tape drive has worn out:\n"
                "1. Discard the worn out cleaning cartridge.\n"
                "2. Wait for the current operation to finish.\n"
                "3. Then use a new cleaning cartridge.\n"}},
        {0x17, {"Invalid cleaning tape type used.\n",
                "The last cleaning cartridge used in the tape drive was an invalid type:\n"
                "1. Do not use this cleaning cartridge in this drive.\n"
                "2. Wait for the current operation to finish.\n"
                "3. Then use a valid cleaning cartridge.\n"}},
        {0x18, {"The drive is having severe trouble reading or writing, which will be resolved by \n"
                "a retension cycle.\n",
                "The tape drive has requested a retension operation.\n"}},
        {0x19, {"Failure of one interface port in a dual-port configuration --ie Fiber channel.\n",
                "A redundant interface port on the tape drive has failed.\n"}},
        {0x1A, {"Fan failure inside tape drive mechanism or tape drive enclosure.\n",
                "A tape drive cooling fan has failed.\n"}},
        {0x1B, {"Redundant power supply unit failure inside the tape drive enclosure or rack subsystem.\n",
                "A redundant power supply has failed inside the tape drive enclosure.\n"
                "Check the enclosure users manual for instructions on replacing the failed power supply.\n"}},
        {0x1C, {"Power consumption of the tape drive is outside specified range.\n",
                "The tape drive power consumption is outside the specified range.\n"}},
        {0x1D, {"The drive requires preventative maintenance (not cleaning).\n",
                "Preventive maintenance of the tape drive is required.\n"
                "Check the tape drive users manual for device specific preventive maintenance\n"
                "tasks or call the tape drive supplier helpline.\n"}},
        {0x1E, {"The drive has a hadware fault that requires reset to recover.\n",
                "The tape drive has a hardware fault: \n"
                "1. Eject the tape or magazine. \n"
                "2. Reset the drive. \n"
                "3. Restart the operation. \n"}},
        {0x1F, {"The drive has a hardware fault which is not read or write related or .\n"
                "requires a power cycle to recover.\n",
                "The tape drive has a hardware fault: \n"
                "1. Turn the tape drive off and then on again. \n"
                "2. Restart the operation. \n"
                "3. If the problem persists, call the tape drive supplier helpline. \n"
                "Check the tape drive users manual for device specific instructions \n"
                "on turning the device power on and off.\n"}},
        {0x20, {"The drive has identified an interfacing fault.\n",
                "The tape drive has a problem with the host interface: \n"
                "1. Check the cables and cable connections. \n"
                "2. Restart the operation. \n"}},
        {0x21, {"Error recovery action.\n",
                "The operation has failed: \n"
                "1. Eject the tape or magazine. \n"
                "2. Insert the tape or magazine again. \n"
                "3. Restart the operation. \n"}},
        {0x22, {"Firmware download failed.\n",
                "The firmware download has failed because you have tried to use the incorrect \n"
                "firmware for this tape drive. \n"
                "Obtain the correct firmware and try again. \n"}},
        {0x23, {"Drive humidity limits exceeded.\n",
                "Environmental conditions inside the tape drive are outside the specified \n"
                "humidity range. \n"}},
        {0x24, {"Drive temperature limits exceeded.\n",
                "Environmental conditions inside the tape drive are outside the specified \n"
                "temperature range. \n"}},
        {0x25, {"Drive voltage limits exceeded.\n",
                "The voltage supply to the tape drive is outside the specified range. \n"}},
        {0x26, {"Predictive failure of drive hardware.\n",
                "A hardware failure of the tape drive is predicted. \n"
                "Call the tape drive supplier helpline. \n"}},
        {0x27, {"The drive may have a hardware fault which may be identified by extended diagnostics.\n",
                "The tape drive may have a hardware fault. \n"
                "Run extended diagnostics to verify and diagnose the problem. \n"
                "Check the tape drive users manual for device specific instructions \n"
                "on running extended diagnostic tests. \n"}},
        {0x28, {"Loader mechanism is having trouble communicating with the tape drive.\n",
                "The changer mechanism is having difficulty communicating with the tape drive: \n"
                "1. Turn the autoloader off then on. \n"
                "2. Restart the operation. \n"
                "3. If problem persists, call the tape drive supplier helpline. \n"}},
        {0x29, {"Stray tape left in loader after previous error recovery.\n",
                "A tape has been left in the autoloader by a previous hardware fault: \n"
                "1. Insert an empty magazine to clear the fault. \n"
                "2. If the fault does not clear, turn the autoloader off and then on again. \n"
                "3. If the problem persists, call the tape drive supplier helpline. \n"}},
        {0x2A, {"Loader mechanism has a hardware fault.\n",
                "There is a problem with the autoloader mechanism. \n"}},
        {0x2B, {"Tape changer door open.\n",
                "The operation has failed because the autoloader door is open: \n"
                "1. Clear any obstructions from the autoloader door. \n"
                "2. Eject the magazine and then insert it again. \n"
                "3. If the fault does not clear, turn the autoloader off and then on again. \n"
                "4. If the problem persists, call the tape drive supplier helpline. \n"}},
        {0x2C, {"The loader mechanism has a hardware fault that is mechanically realated.\n",
                "The autoloader has a hardware fault: \n"
                "1. Turn the autoloader off and then on again. \n"
                "2. Restart the operation. \n"
                "3. If the problem persists, call the tape drive supplier helpline. \n"
                "Check the autoloader users manual for device specific instructions \n"
                "on turning the device power on and off. \n"}},
        {0x2D, {"Loader magazine not present.\n",
                "The operation has failed because the autoloader magazine is not present: \n"
                "1. Insert the magazine into the autoloader. \n"
                "2. Restart the operation. \n"}},
        {0x2E, {"Predictive failure of loader mechanism hardware.\n",
                "A hardware failure of the changer mechanism is predicted. \n"
                "Call the tape drive supplier helpline. \n"}},
        {0x32, {"Drive or library powered down with tape loaded.\n",
                "Media statistics have been lost at some time in the past. \n"}},
        {0x33, {"Error preventing the tape directory being updated on unload.\n",
                "The tape directory on the tape cartridge just unloaded has been corrupted. \n"
                "File search performance will be degraded. \n"
                "The tape directory can be rebuilt by reading all the data. \n"}},
        {0x34, {"Write errors while writing the system log on unload.\n",
                "The tape just unloaded could not write its system area successfully: \n"
                "1. Copy data to another tape cartridge. \n"
                "2. Discard the old cartridge. \n"}},
        {0x35, {"Read errors while reading the system area on load.\n",
                "The tape system area could not be read successfully at load time: \n"
                "1. Copy data to another tape cartridge. \n"}},
        {0x36, {"Tape damaged, bulk erased, or incorrect format.\n",
                "The start of data could not be found on the tape: \n"
                "1. Check that you are using the correct format tape. \n"
                "2. Discard the tape or return the tape to your supplier. \n"}},
    };
    // Handing out a reference matters beyond saving a copy. AlertTextOf calls this function twice,
    // once for find and once for end, and the two iterators can be compared only because both come
    // from the same map. Returning by value would give each call its own map and make that
    // comparison undefined.
    return table;
}

// Indexed directly by the sense key, so the position of a name is its meaning: entry 0 is "No
// Sense", entry 3 "Medium Error" and entry 14 "Miscompare". The fifteen names cover keys 0 to 14,
// and GetSCSIErrorCode answers "Reserved" for anything beyond the end. Adding or removing a name
// in the middle would give every later key the wrong text; a new name at the end is picked up by
// the bounds check without further change.
char const* const kSenseKeyNames[] = {
    "No Sense",        "Recovered Error", "Not Ready",     "Medium Error",  "Hardware Error",
    "Illegal Request", "Unit Attention",  "Data Protect",  "Blank Check",   "Vendor-specific",
    "Copy Aborted.",   "Command Aborted", "Equal",         "Volume overflow", "Miscompare",
};

// Packs an additional sense code and its qualifier into one map key, the code in the upper 32 bits
// and the qualifier in the lower 32. Pair(0x04, 0x01) gives 0x0000000400000001, which differs from
// Pair(0x01, 0x04), 0x0000000100000004. The widening to 64 bits has to come before the shift,
// since shifting a 32-bit value by 32 is undefined. With 32-bit arguments the two halves cannot
// overlap, so different pairs never share a key.
constexpr uint64_t Pair(unsigned asc, unsigned ascq) { return (uint64_t{asc} << 32) | ascq; }

// Additional sense codes in the SCSI-2 wording where SCSI-2 defines them.
std::map<uint64_t, char const*> const& SenseTexts() {
    // Keyed by code and qualifier together, because a qualifier has no meaning of its own: 0x01
    // stands for "READ RETRIES EXHAUSTED" under code 0x11 but for "RECORD NOT FOUND" under 0x14.
    // The match is exact, and an unlisted qualifier does not fall back to the 0x00 entry of its
    // code. Code 0x3A with qualifier 0x00 reads "MEDIUM NOT PRESENT", while 0x3A with 0x01 is not
    // found here. Like the alert table, it is built on first use and only read after that.
    static std::map<uint64_t, char const*> const table = {
        {Pair(0x00, 0x00), "NO ADDITIONAL SENSE INFORMATION"},
        {Pair(0x00, 0x01), "FILEMARK DETECTED"},
        {Pair(0x00, 0x02), "END-OF-PARTITION/MEDIUM DETECTED"},
        {Pair(0x00, 0x03), "SETMARK DETECTED"},
        {Pair(0x00, 0x04), "BEGINNING-OF-PARTITION/MEDIUM DETECTED"},
        {Pair(0x00, 0x05), "END-OF-DATA DETECTED"},
        {Pair(0x00, 0x06), "I/O PROCESS TERMINATED"},
        {Pair(0x00, 0x11), "AUDIO PLAY OPERATION IN PROGRESS"},
        {Pair(0x00, 0x12), "AUDIO PLAY OPERATION PAUSED"},
        {Pair(0x00, 0x13), "AUDIO PLAY OPERATION SUCCESSFULLY COMPLETED"},
        {Pair(0x00, 0x14), "AUDIO PLAY OPERATION STOPPED DUE TO ERROR"},
        {Pair(0x00, 0x15), "NO CURRENT AUDIO STATUS TO RETURN"},
        {Pair(0x00, 0x17), "CLEANING REQUIRED"},
        {Pair(0x01, 0x00), "NO INDEX/SECTOR SIGNAL"},
        {Pair(0x02, 0x00), "NO SEEK COMPLETE"},
        {Pair(0x03, 0x00), "PERIPHERAL DEVICE WRITE FAULT"},
        {Pair(0x03, 0x01), "NO WRITE CURRENT"},
        {Pair(0x03, 0x02), "EXCESSIVE WRITE ERRORS"},
        {Pair(0x04, 0x00), "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE / UNLOADING"},
        {Pair(0x04, 0x01), "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
        {Pair(0x04, 0x02), "LOGICAL UNIT NOT READY, INITIALIZING command REQUIRED"},
        {Pair(0x04, 0x03), "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
        {Pair(0x04, 0x04), "LOGICAL UNIT NOT READY, FORMAT IN PROGRESS"},
        {Pair(0x05, 0x00), "LOGICAL UNIT DOES NOT RESPOND TO SELECTION"},
        {Pair(0x06, 0x00), "NO REFERENCE POSITION FOUND"},
        {Pair(0x07, 0x00), "MULTIPLE PERIPHERAL DEVICES SELECTED"},
        {Pair(0x08, 0x00), "LOGICAL UNIT COMMUNICATION FAILURE"},
        {Pair(0x08, 0x01), "LOGICAL UNIT COMMUNICATION TIME-OUT"},
        {Pair(0x08, 0x02), "LOGICAL UNIT COMMUNICATION PARITY ERROR"},
        {Pair(0x09, 0x00), "TRACK FOLLOWING ERROR"},
        {Pair(0x09, 0x01), "TRACKING SERVO FAILURE"},
        {Pair(0x09, 0x02), "FOCUS SERVO FAILURE"},
        {Pair(0x09, 0x03), "SPINDLE SERVO FAILURE"},
        {Pair(0x0A, 0x00), "ERROR LOG OVERFLOW"},
        {Pair(0x0C, 0x00), "WRITE ERROR"},
        {Pair(0x0C, 0x01), "WRITE ERROR RECOVERED WITH AUTO REALLOCATION"},
        {Pair(0x0C, 0x02), "WRITE ERROR - AUTO REALLOCATION FAILED"},
        {Pair(0x10, 0x00), "CRC OR ECC ERROR"},
        {Pair(0x11, 0x00), "UNRECOVERED READ ERROR"},
        {Pair(0x11, 0x01), "READ RETRIES EXHAUSTED"},
        {Pair(0x11, 0x02), "ERROR TOO LONG TO CORRECT"},
        {Pair(0x11, 0x03), "MULTIPLE READ ERRORS"},
        {Pair(0x11, 0x04), "UNRECOVERED READ ERROR - AUTO REALLOCATE FAILED"},
        {Pair(0x11, 0x05), "UNCORRECTABLE ERROR"},
        {Pair(0x11, 0x06), "UNRECOVERED ERROR"},
        {Pair(0x11, 0x07), "DATA RESYNCHRONIZATION ERROR"},
        {Pair(0x11, 0x08), "INCOMPLETE BLOCK READ"},
        {Pair(0x11, 0x09), "NO GAP FOUND"},
        {Pair(0x11, 0x0A), "MISCORRECTED ERROR"},
        {Pair(0x11, 0x0B), "UNRECOVERED READ ERROR - RECOMMEND REASSIGNMENT"},
        {Pair(0x11, 0x0C), "UNRECOVERED READ ERROR - RECOMMEND REWRITE THE DATA"},
        {Pair(0x12, 0x00), "ADDRESS MARK NOT FOUND FOR ID FIELD"},
        {Pair(0x13, 0x00), "ADDRESS MARK NOT FOUND FOR DATA FIELD"},
        {Pair(0x14, 0x00), "RECORDED ENTITY NOT FOUND"},
        {Pair(0x14, 0x01), "RECORD NOT FOUND"},
        {Pair(0x14, 0x02), "FILEMARK OR SETMARK NOT FOUND"},
        {Pair(0x14, 0x03), "END-OF-DATA NOT FOUND"},
        {Pair(0x14, 0x04), "BLOCK SEQUENCE ERROR"},
        {Pair(0x15, 0x00), "RANDOM POSITIONING ERROR"},
        {Pair(0x15, 0x01), "MECHANICAL POSITIONING ERROR"},
        {Pair(0x15, 0x02), "POSITIONING ERROR DETECTED BY READ OF MEDIUM"},
        {Pair(0x16, 0x00), "DATA SYNCHRONIZATION MARK ERROR"},
        {Pair(0x17, 0x00), "RECOVERED DATA WITH NO ERROR CORRECTION APPLIED"},
        {Pair(0x17, 0x01), "RECOVERED DATA WITH RETRIES"},
        {Pair(0x17, 0x02), "RECOVERED DATA WITH POSITIVE HEAD OFFSET"},
        {Pair(0x17, 0x03), "RECOVERED DATA WITH NEGATIVE HEAD OFFSET"},
        {Pair(0x17, 0x04), "RECOVERED DATA WITH RETRIES AND/OR CIRC APPLIED"},
        {Pair(0x17, 0x05), "RECOVERED DATA USING PREVIOUS SECTOR ID"},
        {Pair(0x17, 0x06), "RECOVERED DATA WITHOUT ECC - DATA AUTO-REALLOCATED"},
        {Pair(0x17, 0x07), "RECOVERED DATA WITHOUT ECC - RECOMMEND REASSIGNMENT"},
        {Pair(0x17, 0x08), "RECOVERED DATA WITHOUT ECC - RECOMMEND REWRITE"},
        {Pair(0x18, 0x00), "RECOVERED DATA WITH ERROR CORRECTION APPLIED"},
        {Pair(0x18, 0x01), "RECOVERED DATA WITH ERROR CORRECTION & RETRIES APPLIED"},
        {Pair(0x18, 0x02), "RECOVERED DATA - DATA AUTO-REALLOCATED"},
        {Pair(0x18, 0x03), "RECOVERED DATA WITH CIRC"},
        {Pair(0x18, 0x04), "RECOVERED DATA WITH LEC"},
        {Pair(0x18, 0x05), "RECOVERED DATA - RECOMMEND REASSIGNMENT"},
        {Pair(0x18, 0x06), "RECOVERED DATA - RECOMMEND REWRITE"},
        {Pair(0x19, 0x00), "DEFECT LIST ERROR"},
        {Pair(0x19, 0x01), "DEFECT LIST NOT AVAILABLE"},
        {Pair(0x19, 0x02), "DEFECT LIST ERROR IN PRIMARY LIST"},
        {Pair(0x19, 0x03), "DEFECT LIST ERROR IN GROWN LIST"},
        {Pair(0x1A, 0x00), "PARAMETER LIST LENGTH ERROR"},
        {Pair(0x1B, 0x00), "SYNCHRONOUS DATA TRANSFER ERROR"},
        {Pair(0x1C, 0x00), "DEFECT LIST NOT FOUND"},
        {Pair(0x1C, 0x01), "PRIMARY DEFECT LIST NOT FOUND"},
        {Pair(0x1C, 0x02), "GROWN DEFECT LIST NOT FOUND"},
        {Pair(0x1D, 0x00), "MISCOMPARE DURING VERIFY OPERATION"},
        {Pair(0x1E, 0x00), "RECOVERED ID WITH ECC"},
        {Pair(0x20, 0x00), "INVALID command OPERATION CODE"},
        {Pair(0x21, 0x00), "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
        {Pair(0x21, 0x01), "INVALID ELEMENT ADDRESS"},
        {Pair(0x22, 0x00), "ILLEGAL FUNCTION"},
        {Pair(0x24, 0x00), "INVALID FIELD IN CDB"},
        {Pair(0x25, 0x00), "LOGICAL UNIT NOT SUPPORTED"},
        {Pair(0x26, 0x00), "INVALID FIELD IN PARAMETER LIST"},
        {Pair(0x26, 0x01), "PARAMETER NOT SUPPORTED"},
        {Pair(0x26, 0x02), "PARAMETER VALUE INVALID"},
        {Pair(0x26, 0x03), "THRESHOLD PARAMETERS NOT SUPPORTED"},
        {Pair(0x27, 0x00), "WRITE PROTECTED"},
        {Pair(0x28, 0x00), "NOT READY TO READY TRANSITION(MEDIUM MAY HAVE CHANGED)"},
        {Pair(0x28, 0x01), "IMPORT OR EXPORT ELEMENT ACCESSED"},
        {Pair(0x29, 0x00), "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
        {Pair(0x2A, 0x00), "PARAMETERS CHANGED"},
        {Pair(0x2A, 0x01), "MODE PARAMETERS CHANGED"},
        {Pair(0x2A, 0x02), "LOG PARAMETERS CHANGED"},
        {Pair(0x2A, 0x11), "Data encryption parameters changed by another I_T nexus"},
        {Pair(0x2A, 0x12), "Data encryption parameters changed by vendor specific event"},
        {Pair(0x2A, 0x13), "Data encryption key instance counter changed"},
        {Pair(0x2B, 0x00), "COPY CANNOT EXECUTE SINCE HOST CANNOT DISCONNECT"},
        {Pair(0x2C, 0x00), "command SEQUENCE ERROR"},
        {Pair(0x2C, 0x01), "TOO MANY WINDOWS SPECIFIED"},
        {Pair(0x2C, 0x02), "INVALID COMBINATION OF WINDOWS SPECIFIED"},
        {Pair(0x2D, 0x00), "OVERWRITE ERROR ON UPDATE IN PLACE"},
        {Pair(0x2F, 0x00), "commandS CLEARED BY ANOTHER INITIATOR"},
        {Pair(0x30, 0x00), "INCOMPATIBLE MEDIUM INSTALLED"},
        {Pair(0x30, 0x01), "CANNOT READ MEDIUM - UNKNOWN FORMAT"},
        {Pair(0x30, 0x02), "CANNOT READ MEDIUM - INCOMPATIBLE FORMAT"},
        {Pair(0x30, 0x03), "CLEANING CARTRIDGE INSTALLED"},
        {Pair(0x31, 0x00), "MEDIUM FORMAT CORRUPTED"},
        {Pair(0x31, 0x01), "FORMAT command FAILED"},
        {Pair(0x32, 0x00), "NO DEFECT SPARE LOCATION AVAILABLE"},
        {Pair(0x32, 0x01), "DEFECT LIST UPDATE FAILURE"},
        {Pair(0x33, 0x00), "TAPE LENGTH ERROR"},
        {Pair(0x36, 0x00), "RIBBON, INK, OR TONER FAILURE"},
        {Pair(0x37, 0x00), "ROUNDED PARAMETER"},
        {Pair(0x39, 0x00), "SAVING PARAMETERS NOT SUPPORTED"},
        {Pair(0x3A, 0x00), "MEDIUM NOT PRESENT"},
        {Pair(0x3B, 0x00), "SEQUENTIAL POSITIONING ERROR"},
        {Pair(0x3B, 0x01), "TAPE POSITION ERROR AT BEGINNING-OF-MEDIUM"},
        {Pair(0x3B, 0x02), "TAPE POSITION ERROR AT END-OF-MEDIUM"},
        {Pair(0x3B, 0x03), "TAPE OR ELECTRONIC VERTICAL FORMS UNIT NOT READY"},
        {Pair(0x3B, 0x04), "SLEW FAILURE"},
        {Pair(0x3B, 0x05), "PAPER JAM"},
        {Pair(0x3B, 0x06), "FAILED TO SENSE TOP-OF-FORM"},
        {Pair(0x3B, 0x07), "FAILED TO SENSE BOTTOM-OF-FORM"},
        {Pair(0x3B, 0x08), "REPOSITION ERROR"},
        {Pair(0x3B, 0x09), "READ PAST END OF MEDIUM"},
        {Pair(0x3B, 0x0A), "READ PAST BEGINNING OF MEDIUM"},
        {Pair(0x3B, 0x0B), "POSITION PAST END OF MEDIUM"},
        {Pair(0x3B, 0x0C), "POSITION PAST BEGINNING OF MEDIUM"},
        {Pair(0x3B, 0x0D), "MEDIUM DESTINATION ELEMENT FULL"},
        {Pair(0x3B, 0x0E), "MEDIUM SOURCE ELEMENT EMPTY"},
        {Pair(0x3D, 0x00), "INVALID BITS IN IDENTIFY MESSAGE"},
        {Pair(0x3E, 0x00), "LOGICAL UNIT HAS NOT SELF-CONFIGURED YET"},
        {Pair(0x3F, 0x00), "TARGET OPERATING CONDITIONS HAVE CHANGED"},
        {Pair(0x3F, 0x01), "MICROCODE HAS BEEN CHANGED"},
        {Pair(0x3F, 0x02), "CHANGED OPERATING DEFINITION"},
        {Pair(0x3F, 0x03), "INQUIRY DATA HAS CHANGED"},
        {Pair(0x40, 0x00), "RAM FAILURE"},
        {Pair(0x41, 0x00), "DATA PATH FAILURE"},
        {Pair(0x42, 0x00), "POWER-ON OR SELF-TEST FAILURE"},
        {Pair(0x43, 0x00), "MESSAGE ERROR"},
        {Pair(0x44, 0x00), "INTERNAL TARGET FAILURE"},
        {Pair(0x45, 0x00), "SELECT OR RESELECT FAILURE"},
        {Pair(0x46, 0x00), "UNSUCCESSFUL SOFT RESET"},
        {Pair(0x47, 0x00), "SCSI PARITY ERROR"},
        {Pair(0x48, 0x00), "INITIATOR DETECTED ERROR MESSAGE RECEIVED"},
        {Pair(0x49, 0x00), "INVALID MESSAGE ERROR"},
        {Pair(0x4A, 0x00), "command PHASE ERROR"},
        {Pair(0x4B, 0x00), "DATA PHASE ERROR"},
        {Pair(0x4C, 0x00), "LOGICAL UNIT FAILED SELF-CONFIGURATION"},
        {Pair(0x4E, 0x00), "OVERLAPPED COMMANDS ATTEMPTED"},
        {Pair(0x50, 0x00), "WRITE APPEND ERROR"},
        {Pair(0x50, 0x01), "WRITE APPEND POSITION ERROR"},
        {Pair(0x50, 0x02), "POSITION ERROR RELATED TO TIMING"},
        {Pair(0x51, 0x00), "ERASE FAILURE"},
        {Pair(0x52, 0x00), "CARTRIDGE FAULT"},
        {Pair(0x53, 0x00), "MEDIA LOAD OR EJECT FAILED"},
        {Pair(0x53, 0x01), "UNLOAD TAPE FAILURE"},
        {Pair(0x53, 0x02), "MEDIUM REMOVAL PREVENTED"},
        {Pair(0x54, 0x00), "SCSI TO HOST SYSTEM INTERFACE FAILURE"},
        {Pair(0x55, 0x00), "SYSTEM RESOURCE FAILURE"},
        {Pair(0x57, 0x00), "UNABLE TO RECOVER TABLE-OF-CONTENTS"},
        {Pair(0x58, 0x00), "GENERATION DOES NOT EXIST"},
        {Pair(0x59, 0x00), "UPDATED BLOCK READ"},
        {Pair(0x5A, 0x00), "OPERATOR REQUEST OR STATE CHANGE INPUT (UNSPECIFIED)"},
        {Pair(0x5A, 0x01), "OPERATOR MEDIUM REMOVAL REQUEST"},
        {Pair(0x5A, 0x02), "OPERATOR SELECTED WRITE PROTECT"},
        {Pair(0x5A, 0x03), "OPERATOR SELECTED WRITE PERMIT"},
        {Pair(0x5B, 0x00), "LOG EXCEPTION"},
        {Pair(0x5B, 0x01), "THRESHOLD CONDITION MET"},
        {Pair(0x5B, 0x02), "LOG COUNTER AT MAXIMUM"},
        {Pair(0x5B, 0x03), "LOG LIST CODES EXHAUSTED"},
        {Pair(0x5C, 0x00), "RPL STATUS CHANGE"},
        {Pair(0x5C, 0x01), "SPINDLES SYNCHRONIZED"},
        {Pair(0x5C, 0x02), "SPINDLES NOT SYNCHRONIZED"},
        {Pair(0x60, 0x00), "LAMP FAILURE"},
        {Pair(0x61, 0x00), "VIDEO ACQUISITION ERROR"},
        {Pair(0x61, 0x01), "UNABLE TO ACQUIRE VIDEO"},
        {Pair(0x61, 0x02), "OUT OF FOCUS"},
        {Pair(0x62, 0x00), "SCAN HEAD POSITIONING ERROR"},
        {Pair(0x63, 0x00), "END OF USER AREA ENCOUNTERED ON THIS TRACK"},
        {Pair(0x64, 0x00), "ILLEGAL MODE FOR THIS TRACK"},
        {Pair(0x74, 0x01), "Unable to decrypt data"},
        {Pair(0x74, 0x02), "Unencrypted data encountered while decrypting"},
        {Pair(0x74, 0x03), "Incorrect data encryption key"},
    };
    // The caller looks up and compares with end() in separate calls, so this too must stay a
    // reference to the one static map.
    return table;
}

// Under this additional sense code the qualifier names the failing component instead of selecting
// a fixed text, so the possible values are not listed in the table. The one exception is qualifier
// 0x00, which has its own entry there, "RAM FAILURE". GetSCSIErrorCode therefore compares against
// this constant only after the table lookup has failed.
constexpr unsigned kDiagnosticAsc = 0x40;

}  // namespace

// Common body of getAlertString and getAlertRecString, which differ only in the field they want
// and in the error text they pass. The flag is used as it comes, with no range check: 0, the gap
// from 0x2F to 0x31 and anything above 0x36 are simply not found. An exception from the lookup is
// turned into the last error plus a log line, so the caller gets an empty string instead of having
// to catch.
std::string ZQBaseTapeImpl::AlertTextOf(unsigned int flag, bool recommendation, char const* failure) {
    // Both lookups share one trace line.
    LogEventMessage(3, "call ZQScsiTapeDrive::getAlertString().");
    // Declared outside the try block so that one return serves every outcome. It stays empty both
    // for a flag without text and when the lookup throws before the assignment completes. Only the
    // second case sets the last error, so an empty string alone does not tell a caller that
    // something failed.
    std::string result;
    try {
        // The first call in the process also builds the table, and that is where memory is
        // allocated; the search itself only compares integers. For this reason the call belongs
        // inside the try block. find is used because the map is const and an unknown flag must not
        // create an entry.
        auto const it = AlertTexts().find(flag);
        // Copies the chosen literal into the result. For flag 0x0B a recommendation of false
        // yields "Cleaning tape loaded into drive." and true yields "The tape in the drive is a
        // cleaning cartridge.", each followed by its line break. The end() test has to come first,
        // since an unknown flag leaves no entry to dereference. The copy can itself run out of
        // memory, which the same handler covers.
        if (it != AlertTexts().end()) result = recommendation ? it->second.recommendation : it->second.message;
    } catch (...) {
        // catch (...) gives no access to the exception, so one fixed code stands for every cause,
        // and the text handed in by the caller is what tells the two lookups apart in the error
        // record.
        SetErrorCode(MMErr::kBadParameter, failure);
        // Has to follow SetErrorCode, because it logs the text which that call has just stored.
        // Reversed, the log would show the previous error or an empty text. The level is -1 here,
        // as in the exception handlers of the lock methods, whereas the ordinary trace lines use
        // 3.
        LogEventMessage(-1, m_lastErrorText);
    }
    return result;
}

// Takes the flag number, not a position in m_tapeAlertFlags. The vector starts with flag 1 at
// index 0, so code that walks it has to add one: index 19 is flag 20, or 0x14, whose message is
// "The drive thinks it has a head clog or needs cleaning." Passing the bare index would report the
// text of the flag before, and index 0 would find nothing.
std::string ZQBaseTapeImpl::getAlertString(unsigned int flag) {
    return AlertTextOf(flag, false, "ZQScsiTapeDrive::getAlertRecommendation() caught the exception.");
}

// The counterpart of getAlertString for the operator's instructions, under the same 1-based
// numbering. For flag 0x14 it returns four lines: the drive needs cleaning, what to do if the
// operation has stopped, what to do if it has not, and a pointer to the manual. Each call does its
// own lookup and writes its own trace line, so fetching both texts for a flag leaves two lines in
// the log.
std::string ZQBaseTapeImpl::getAlertRecString(unsigned int flag) {
    // The true argument is the only thing that selects the recommendation; the string after it is
    // used solely if the lookup throws.
    return AlertTextOf(flag, true, "ZQScsiTapeDrive::getAlertRecString() caught the exception.");
}

// Builds the line in three parts: the raw numbers, the name of the sense key, and the text for
// code and qualifier. For key 3, ASC 0x11 and ASCQ 0x00 the result is "Sense Code: Status = 0x03,
// ASC = 0x11, ASCQ = 0x00 - Medium Error: UNRECOVERED READ ERROR". Being static, it needs no drive
// object and neither logs nor touches the last error. It has no handler of its own, so an
// exception from building the table or the string passes on to the caller.
std::string ZQBaseTapeImpl::GetSCSIErrorCode(int key, int asc, int ascq) {
    // Large enough for any input. The fixed characters of the format come to 47, and %02x sets a
    // minimum width, not a maximum, so each 32-bit value may print up to eight digits: 47 + 24 =
    // 71 characters plus the terminating null. A longer format needs this sum done again; snprintf
    // would cut the text to fit, not overrun the array.
    char header[80];
    // The number shown after "Status" is the sense key, the same value that selects the name
    // further down, not the status byte of the SCSI command. Printing all three numbers first
    // keeps the raw codes in the line even when no text is found for them.
    std::snprintf(header, sizeof header, "Sense Code: Status = 0x%02x, ASC = 0x%02x, ASCQ = 0x%02x - ",
                  static_cast<unsigned>(key), static_cast<unsigned>(asc), static_cast<unsigned>(ascq));
    std::string result = header;
    // The conversion lets a single comparison cover both ends of the range. A negative key turns
    // into a very large number, -1 into 0xFFFFFFFF, and fails the upper bound test, where a signed
    // value would need a second test against zero.
    unsigned const k = static_cast<unsigned>(key);
    // The bound comes from the array itself, so the two cannot drift apart. Key 14 still reads
    // "Miscompare", and 15 is the first to read "Reserved". The 0xFF that SendSCSICommand leaves
    // when no sense came back also lands on "Reserved".
    result += k < std::size(kSenseKeyNames) ? kSenseKeyNames[k] : "Reserved";
    result += ": ";
    unsigned const a = static_cast<unsigned>(asc);
    // Goes through unsigned so that the value fills just the lower half of the key. A negative int
    // widened straight to 64 bits would set the upper half as well and wipe out the code stored
    // there.
    unsigned const q = static_cast<unsigned>(ascq);
    auto const it = SenseTexts().find(Pair(a, q));
    // The table is asked before the component rule, and this order decides how code 0x40 reads.
    // With qualifier 0x00 the entry is found and the text is "RAM FAILURE"; with the tests swapped
    // it would come out as a diagnostic failure on component 00.
    if (it != SenseTexts().end()) {
        result += it->second;
    } else if (a == kDiagnosticAsc) {
        // Eight hexadecimal digits and the terminating null are the most a 32-bit value can need,
        // so sixteen characters leave room to spare.
        char component[16];
        // Formatted as two hexadecimal digits without a 0x prefix: code 0x40 with qualifier 0x85
        // ends in "DIAGNOSTIC FAILURE ON COMPONENT 85". A one-digit value is padded, so 0x05
        // prints as 05.
        std::snprintf(component, sizeof component, "%02x", q);
        result += "DIAGNOSTIC FAILURE ON COMPONENT ";
        result += component;
    } else {
        // Catches every pair that is neither listed nor under code 0x40, so it says no more than
        // that no text is known here. Standard codes absent from the table end up here too, as
        // does the case without sense data: three values of 0xFF give "Reserved: Vendor-specific
        // code" after the numbers. The numbers at the start of the line are then the part to look
        // up.
        result += "Vendor-specific code";
    }
    // Ends without a line break, unlike the TapeAlert texts, so a caller that mixes the two in one
    // output has to add its own here.
    return result;
}
