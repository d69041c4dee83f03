#include "platform/scsi/UXScsi.h"

UXScsiSense::UXScsiSense(unsigned char const* data, int32_t length) {
    if (!data || length <= 0) return;
    m_buffer.assign(data, data + length);
    m_iLength = length;
}
