/*
 * Holds SCSI sense bytes and routes the SCSI layer's log lines. UXScsiSense copies raw bytes, or
 * Fixed builds them from three codes, and toString and copyTo give them back out. UXScsi::log
 * writes each line through one shared EvDebug and then to the callback, if one is set.
 */
#include "platform/scsi/UXScsi.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/log/EvDebug.h"
#include "platform/scsi/ZqTapeDrive.h"

UXScsiSense::UXScsiSense(unsigned char const* data, int32_t length) {
    if (!data || length <= 0) return;
    m_buffer.assign(data, data + length);
    m_iLength = length;
}

UXScsiSense UXScsiSense::Fixed(int key, int asc, int ascq) {
    unsigned char raw[kFixedLength] = {};
    raw[0] = 0x70;  // current error, fixed format
    raw[2] = static_cast<unsigned char>(key & 0x0F);
    // Counts the bytes that follow byte 7.
    raw[7] = kFixedLength - 8;  // additional sense length
    raw[12] = static_cast<unsigned char>(asc);
    raw[13] = static_cast<unsigned char>(ascq);
    return UXScsiSense(raw, kFixedLength);
}

std::string UXScsiSense::toString() const {
    if (!initialized()) return "No sense data";
    char buf[64];
    std::snprintf(buf, sizeof buf, "Sense key 0x%X, ASC 0x%02X, ASCQ 0x%02X", key(), asc() & 0xFF, ascq() & 0xFF);
    return buf;
}

void UXScsiSense::copyTo(unsigned char* out, int32_t size) const {
    if (!out || size <= 0) return;
    std::memset(out, 0, static_cast<size_t>(size));
    // A longer sense is cut to size; a shorter one leaves the rest zero.
    if (m_iLength > 0) std::memcpy(out, m_buffer.data(), static_cast<size_t>(std::min(size, m_iLength)));
}

namespace {
std::atomic<UXScsi::LogCallBack> g_callback{nullptr};
}

void UXScsi::convertToLegato(std::string const& path, std::string& out) { out = zqtapelab::ResolveDevice(path); }

void UXScsi::qSetLogCallBack(LogCallBack callback) { g_callback = callback; }

void UXScsi::log(int level, std::string const& text) {
    static EvDebug debug("UXScsi");
    debug.Text(level, text.c_str());
    // Loaded once into cb, so a callback cleared meanwhile cannot turn into a null call.
    if (LogCallBack cb = g_callback.load()) cb(level, text.c_str());
}
