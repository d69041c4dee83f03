#pragma once
// The drive object that the tape file systems use. Only its process-wide flag word is here
// so far; the device implementation reads it.

class ZQScsiTapeDrive {
public:
    // Bit 0x100: TapeAlert handling off. Bit 0x1000: synchronous file marks allowed.
    static constexpr unsigned long kFlagTapeAlertOff = 0x100;
    static constexpr unsigned long kFlagSyncFileMarks = 0x1000;

    // Sets (on) or clears the given bits of m_giFlag.
    static void SetGoblalFlag(unsigned long bits, bool on);

    static unsigned long m_giFlag;
};
