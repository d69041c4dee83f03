#include "ZQScsiTape/ZQScsiTapeDrive.h"

unsigned long ZQScsiTapeDrive::m_giFlag = 0;

void ZQScsiTapeDrive::SetGoblalFlag(unsigned long bits, bool on) {
    if (on) {
        m_giFlag |= bits;
    } else {
        m_giFlag &= ~bits;
    }
}
