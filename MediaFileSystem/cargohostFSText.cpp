// Media header and trailer texts, and the short reader of a chunk-map trailer.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MediaFileSystem/cargohostFS.h"
#include "formats/ChunkMapTrailerInfo.h"
#include "platform/base/ZqTime.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMediaManager.h"

namespace {

// Builds the fixed-size header and trailer texts of a medium, writes them through the file
// system's own Create, Write and Close, and reads name and value pairs back out of a chunk-map
// trailer. The writers fill a member buffer first and then send exactly kTextSize characters. The
// reader cuts the caller's text apart in place: GetNextNameValue moves a cursor through it, and
// GetMediaInfoFromChunkMapTrailer stores the values it knows. The two limits here bound how far a
// search for a separator may run in damaged text.
constexpr size_t kMaxNameScan = 64;
constexpr size_t kMaxValueScan = 4096;

// Formats the text and fills it with spaces up to its 1,024th character.
void BuildText(char* out, size_t textSize, char const* format, ...) __attribute__((format(printf, 3, 4)));
// The buffer needs textSize + 1 bytes. The result is always a string of exactly textSize
// characters, whatever the length of the formatted text.
void BuildText(char* out, size_t textSize, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(out, textSize + 1, format, ap);
    va_end(ap);
    // vsnprintf returns the length the text would have had, which can exceed the buffer, hence the
    // minimum. A negative result means a formatting error and gives a text of spaces only. The
    // fill then overwrites the terminator vsnprintf left after the text.
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), textSize);
    std::memset(out + len, ' ', textSize - len);
    out[textSize] = '\0';
}

// Decimal value of a trailer field; false when it holds no number.
bool ParseDecimal(char const* text, long long& out) {
    // strtoll sets errno on overflow but never clears it, so an older ERANGE would make a good
    // number look bad. Text after the digits is accepted: "42 " gives 42.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    out = v;
    return true;
}

// Text without a number and values outside 32 bits both become 0, for example "3000000000". A
// caller cannot tell this from a real 0.
int32_t ToInt32(char const* text) {
    long long v = 0;
    if (!ParseDecimal(text, v) || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int32_t>(v);
}

void CopyCut(char* field, size_t width, char const* value) {
    // snprintf cuts the value to width - 1 characters and always terminates it.
    std::snprintf(field, width, "%s", value);
}

}  // namespace

char* media_fsTapeCat::GetHeader() {
    // The returned pointer is the member buffer, which the next call overwrites with a new
    // creation time.
    BuildText(m_szHeader, kTextSize,
              "MEDIA_HEADER_VERSION 1 \n HeaderSize %d \n VolId %d \n CreateTime %lld \n MEDIA_HEADER_END 1 \n",
              GetHeaderSize(), m_nVolId, static_cast<long long>(ZqTime::WallSeconds()));
    return m_szHeader;
}

char* media_fsTapeCat::GetTrailer() {
    BuildText(m_szTrailer, kTextSize,
              "MEDIA_TRAILER_VERSION 1 \n TrailerSize %d \n VolId %d \n CompTime %lld \n NumFiles %ld \n "
              "MEDIA_TRAILER_END 1 \n",
              GetTrailerSize(), m_nVolId, static_cast<long long>(ZqTime::WallSeconds()),
              static_cast<long>(m_nNumFiles));
    return m_szTrailer;
}

int media_fsTapeCat::WriteMediaHeader(MediaFSArchiveFileId_t const* next) {
    GetHeader();
    // No file is created here first, so the caller must have one open for writing. Anything but a
    // full kTextSize write counts as failure.
    if (Write(m_szHeader, kTextSize) != static_cast<long>(kTextSize)) {
        SetMessage(1, " Could not write the media header on the VolId=%d", m_nVolId);
        return -1;
    }
    if (Close() != 0) {
        SetMessage(1, "Could not close after writing the media header on the VolId=%d", m_nVolId);
        return -1;
    }
    Log(1, "Created the Media Header for VolId=%d FM=%lld", m_nVolId, m_nNumFiles);
    // Opens the next file, so after success the object is ready for data. If this step fails, the
    // header is already written and closed.
    if (Create(next, 0) != 0) {
        SetMessage(1, " Could not set position after writing the media header on the VolId=%d", m_nVolId);
        return -1;
    }
    return 0;
}

int media_fsTapeCat::WriteMediaTrailer(MediaFSArchiveFileId_t const* trailer) {
    // Built before the trailer's own file is created, so NumFiles is the count as it stood at that
    // moment.
    GetTrailer();
    // Marked before anything is written, so the volume stays full even when writing the trailer
    // fails.
    if (m_pVolInfo) m_pVolInfo->markFull(MMErr::kFullVolumeFull, JobId());
    if (Create(trailer, 0) != 0) {
        SetMessage(1, "Could not create media trailer on the VolId=%d", m_nVolId);
        return -1;
    }
    Log(1, "Writing Media Trailer VolId=%d,  FM=%lld", m_nVolId, m_nFileNumber);
    if (Write(m_szTrailer, kTextSize) != static_cast<long>(kTextSize)) {
        SetMessage(1, "Could not write the media trailer on the VolId=%d", m_nVolId);
        return -1;
    }
    if (Close() != 0) {
        SetMessage(1, "Could not close after writing the media trailer on the VolId=%d", m_nVolId);
        return -1;
    }
    return 0;
}

// Replaces the first space and the next newline by terminators and returns pointers into the text.
// "ChunkId 42\n" gives the name "ChunkId" and the value "42", with the cursor behind the newline.
// After -1 the text and cursor may already have changed, so parsing cannot be resumed.
int media_fsTapeCat::GetNextNameValue(char*& cursor, char const* end, char*& name, char*& value) {
    if (!cursor || !end || cursor >= end) return -1;
    name = cursor;
    char* p = cursor;
    for (size_t i = 0;; ++i, ++p) {
        // The end is tested before the character is read, so the text needs no terminator. A name
        // may have up to 63 characters, since its space must be among the first 64.
        if (i >= kMaxNameScan || p >= end || *p == '\0') return -1;
        if (*p == ' ') break;
    }
    *p = '\0';
    cursor = p + 1;

    value = cursor;
    p = cursor;
    for (size_t i = 0;; ++i, ++p) {
        // The newline is required: a last value that runs up to the end of the text is an error.
        if (i >= kMaxValueScan || p >= end || *p == '\0') return -1;
        if (*p == '\n') break;
    }
    *p = '\0';
    cursor = p + 1;
    return 0;
}

// The text is modified and cannot be parsed a second time. The version string is cleared at the
// start; other fields whose names do not occur keep the caller's values.
int media_fsTapeCat::GetMediaInfoFromChunkMapTrailer(char* text, size_t length, ChunkMapTrailerInfo& info) {
    std::memset(info.m_tesmarVersion, 0, sizeof info.m_tesmarVersion);
    if (!text) {
        Log(1, "**ERROR** Failed to parse Chunk Map.");
        return -1;
    }
    char* cursor = text;
    char const* const end = text + length;
    char* name = nullptr;
    char* value = nullptr;
    if (GetNextNameValue(cursor, end, name, value) != 0) {
        Log(1, "**ERROR** Failed to parse Chunk Map.");
        return -1;
    }
    // The identifying tag must be the very first name, and its value is the format version.
    if (std::strcmp(name, kChunkMapTrailerTag) != 0) {
        Log(1, "**ERROR** Failed to parse Chunk Map trailer. Identifier did not match.");
        return -1;
    }
    info.m_version = ToInt32(value);

    // Names may come in any order and unknown ones are skipped, but the loop succeeds only on
    // reaching uniqueMediaIdString. Whatever follows that name is ignored, and a trailer without
    // it fails with some fields already filled.
    for (;;) {
        if (GetNextNameValue(cursor, end, name, value) != 0) {
            Log(1, "**ERROR** Could not Parse Chunk Map trailer");
            return -1;
        }
        if (std::strcmp(name, "TrailerSize") == 0) {
            info.m_trailerSize = ToInt32(value);
        } else if (std::strcmp(name, "FileMarkNumber") == 0) {
            info.m_fileMarkNumber = ToInt32(value);
        } else if (std::strcmp(name, "ChunkId") == 0) {
            long long id = 0;
            // Unlike the ToInt32 fields, a chunk id that holds no number ends the parse instead of
            // becoming 0.
            if (!ParseDecimal(value, id)) {
                Log(1, "**ERROR** Could not Parse Chunk Map trailer");
                return -1;
            }
            info.m_chunkId = id;
        } else if (std::strcmp(name, "VolumeId") == 0) {
            info.m_volumeId = ToInt32(value);
        } else if (std::strcmp(name, "TesmarVersion") == 0) {
            CopyCut(info.m_tesmarVersion, sizeof info.m_tesmarVersion, value);
        } else if (std::strcmp(name, "uniqueMediaIdString") == 0) {
            CopyCut(info.m_uniqueMediaIdString, sizeof info.m_uniqueMediaIdString, value);
            return 0;
        }
    }
}
