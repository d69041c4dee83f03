// On-media texts of a chunk: the chunk header and its parser, the chunk-map trailer with
// its builder and parser, and the readers of the archive-file header and trailer and of
// the NAS chunk trailer. Every reader stays inside the bytes it was given and refuses a
// text it cannot convert completely.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "DataMover2/ChunkInfo.h"
#include "platform/base/ZqWipe.h"
#include "platform/server/ArchiveManagerDS.h"

namespace {

// The readers take sizeof minus 1 of these tags, which leaves out the terminating NUL; counting it
// would make the prefix comparison fail on real text, where a blank follows the tag.
constexpr char const kChunkHeaderTag[] = "CHUNK_HEADER_VERSION";
constexpr char const kArchiveHeaderTag[] = "ARCHIVE_FILE_HEADER_VERSION";
constexpr char const kArchiveTrailerTag[] = "ARCHIVE_FILE_TRAILER_VERSION";
constexpr size_t kWorkText = 1023;   // readers of the archive-file texts see at most this much
// The blank that ends the name must itself be among these 64 bytes, so a name has at most 63
// characters. The value limit works the same way with its line feed.
constexpr int kMaxNameLen = 64;      // a trailer line's name ends within this many bytes
constexpr int kMaxValueLen = 4096;   // and its value within this many

// The sign of length is tested before the cast, because a negative int turned into size_t would
// become huge and let memcmp read past the buffer.
bool StartsWith(char const* buffer, int length, char const* tag, size_t tagLen) {
    return buffer && length >= 0 && static_cast<size_t>(length) >= tagLen && std::memcmp(buffer, tag, tagLen) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// ---- "key value" texts in a fixed order ----

// Word: one word, nothing else before the next key. FirstWord: the value's first word; a
// text after it is dropped (a client name may hold blanks, and an archive file named by
// such a client must still be read back). Span: every character up to the next key.
enum class Kind { I32, I64, U64, Word, FirstWord, Span };

// One row of a parse table. The compiler cannot check out against kind: I32 needs an int32_t, I64
// an int64_t, U64 a uint64_t and the text kinds a char array of cap bytes. A text row that leaves
// cap at 0 is refused for whatever value it meets.
struct KeyField {
    char const* key;
    Kind kind;
    void* out;
    size_t cap = 0;  // Word and Span: bytes of the output including its NUL
};

// Position of key as a whole word at or after from; npos when absent.
size_t FindKey(std::string_view text, std::string_view key, size_t from) {
    while (from <= text.size()) {
        size_t const p = text.find(key, from);
        if (p == std::string_view::npos) return p;
        size_t const e = p + key.size();
        // Both neighbours must be blank or the edge of the text. This keeps "ChunkVol" from
        // matching inside "ChunkVolFM", and "FileId" from matching inside a longer word.
        bool const before = p == 0 || IsBlank(text[p - 1]);
        bool const after = e == text.size() || IsBlank(text[e]);
        if (before && after) return p;
        // A rejected hit moves the search on by one character, so the loop makes progress and
        // still sees a match that overlaps the rejected one.
        from = p + 1;
    }
    return std::string_view::npos;
}

// Text made up of blanks gives an empty view, which the number and word conversions then refuse.
std::string_view Trim(std::string_view v) {
    size_t b = 0, e = v.size();
    while (b < e && IsBlank(v[b])) ++b;
    while (e > b && IsBlank(v[e - 1])) --e;
    return v.substr(b, e - b);
}

std::string_view FirstWord(std::string_view v) {
    v = Trim(v);
    size_t e = 0;
    while (e < v.size() && !IsBlank(v[e])) ++e;
    return v.substr(0, e);
}

// A value before the next key must be the number alone; text after the last value is not
// compared, so there only a leading number is needed.
template <class T>
bool ToNumber(std::string_view value, bool last, T& out) {
    // from_chars does not skip leading blanks, so they have to be removed here. "12 34" before
    // another key stays whole and is refused below, since conversion stops after 12; as the last
    // value it is cut to "12" and accepted.
    std::string_view const token = last ? FirstWord(value) : Trim(value);
    if (token.empty()) return false;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    // A number too large for T sets ec and is refused rather than clamped. A minus sign before an
    // unsigned T is refused too, because from_chars finds no digits to convert.
    if (ec != std::errc() || ptr == token.data()) return false;
    return last || ptr == token.data() + token.size();
}

// Needs room for the text and its NUL: a cap of 128 takes at most 127 characters.
bool CopyOut(std::string_view v, KeyField const& f) {
    if (v.size() + 1 > f.cap) return false;
    auto* dst = static_cast<char*>(f.out);
    std::memcpy(dst, v.data(), v.size());
    dst[v.size()] = '\0';
    return true;
}

// Finds every key in order (each after the previous one's value), then converts the values.
// A Span value runs from the character after the blank that follows its key up to three
// characters before the next key (or endMarker, which must then be present). Nothing is
// written to the outputs unless every field converts.
bool ParseKeyed(std::string_view text, KeyField const* fields, size_t n, char const* endMarker) {
    // The extra slot holds the position of the end marker, so the value of field i can be taken as
    // the text up to pos[i + 1] for the last field as well.
    std::vector<size_t> pos(n + 1, std::string_view::npos);
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        pos[i] = FindKey(text, fields[i].key, from);
        if (pos[i] == std::string_view::npos) return false;
        // The search goes on right behind the key, as the length of its value is not known yet.
        // The table must therefore list the keys in the order of the text; a key that stands
        // earlier than its row expects is not found.
        from = pos[i] + std::strlen(fields[i].key);
        if (from >= text.size()) return false;  // a key with no value after it
    }
    // When there is no marker, or it is not found, the last value runs to the end of the text.
    // Numbers and words tolerate that because they use just the first word.
    pos[n] = endMarker ? FindKey(text, endMarker, from) : std::string_view::npos;
    // A Span has no other sign of where it stops, so a text cut off before the marker is refused
    // instead of yielding a partial or overlong value.
    if (fields[n - 1].kind == Kind::Span && pos[n] == std::string_view::npos) return false;

    // Convert into scratch first so that a refused text leaves the outputs alone.
    struct Scratch {
        int32_t i32 = 0;
        int64_t i64 = 0;
        uint64_t u64 = 0;
        std::string_view text;
    };
    // The text member is a view into the parsed text, so no copy is made until the final loop; the
    // text has to stay alive and unchanged until then.
    std::vector<Scratch> got(n);
    for (size_t i = 0; i < n; ++i) {
        // The added 1 steps over the blank behind the key. That character exists, since the first
        // loop refused a key at the end of the text and FindKey accepted the key only with a blank
        // after it.
        size_t const vb = pos[i] + std::strlen(fields[i].key) + 1;
        size_t const ve = pos[i + 1] == std::string_view::npos ? text.size() : pos[i + 1];
        // Keeps the unsigned subtraction below from wrapping around. Two adjacent keys give vb
        // equal to ve, an empty value that the conversions refuse.
        if (vb > ve) return false;
        std::string_view const value = text.substr(vb, ve - vb);
        bool const last = i + 1 == n;
        switch (fields[i].kind) {
        case Kind::I32:
            if (!ToNumber(value, last, got[i].i32)) return false;
            break;
        case Kind::I64:
            if (!ToNumber(value, last, got[i].i64)) return false;
            break;
        case Kind::U64:
            if (!ToNumber(value, last, got[i].u64)) return false;
            break;
        case Kind::Word:
        case Kind::FirstWord:
            got[i].text = fields[i].kind == Kind::FirstWord || last ? FirstWord(value) : Trim(value);
            // Comparing the value with its own first word rejects a Word that holds an inner
            // blank. The size test adds one for the NUL, so CopyOut cannot run out of room later.
            if (got[i].text.empty() || got[i].text != FirstWord(got[i].text) ||
                got[i].text.size() + 1 > fields[i].cap)
                return false;
            break;
        case Kind::Span:
            // The three characters are the separator before the next key, such as blank, newline,
            // blank. For "ArchiveFileName a b \n TesmarVersion", vb points at the first a and ve
            // at the T, so the value is "a b" with its inner blank kept. Exactly three characters
            // give an empty value, which is accepted.
            if (ve < vb + 3) return false;
            got[i].text = text.substr(vb, ve - 3 - vb);
            if (got[i].text.size() + 1 > fields[i].cap) return false;
            break;
        }
    }
    // Reached only after the last field has converted. Callers can rely on their variables keeping
    // their earlier values when the parse returns false.
    for (size_t i = 0; i < n; ++i) {
        switch (fields[i].kind) {
        case Kind::I32: *static_cast<int32_t*>(fields[i].out) = got[i].i32; break;
        case Kind::I64: *static_cast<int64_t*>(fields[i].out) = got[i].i64; break;
        case Kind::U64: *static_cast<uint64_t*>(fields[i].out) = got[i].u64; break;
        case Kind::Word:
        case Kind::FirstWord:
        // The result of CopyOut can be ignored, because the conversion loop has already compared
        // these sizes with cap.
        case Kind::Span: CopyOut(got[i].text, fields[i]); break;
        }
    }
    return true;
}

// Leading decimal of a trailer value: stops at the first non-digit, 0 for none, clamped.
int32_t LenientI32(char const* s) {
    errno = 0;
    long long v = std::strtoll(s, nullptr, 10);
    // strtoll saturates at the 64-bit limits and the clamp then narrows to 32 bits: "9999999999"
    // gives 2147483647, "12abc" gives 12 and "abc" gives 0.
    return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

int64_t LenientI64(char const* s) { return static_cast<int64_t>(std::strtoll(s, nullptr, 10)); }

// Unlike the lenient readers, this one tells a missing or overflowing number from a real 0 and
// leaves out untouched in that case. Text after the digits is still accepted, so "12abc" gives 12.
bool StrictI64(char const* s, int64_t& out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // errno has to be cleared before the call, since strtoll sets it on overflow but does not
    // reset it on success.
    if (end == s || errno == ERANGE) return false;
    out = v;
    return true;
}

bool StrictU64(char const* s, uint64_t& out) {
    char const* p = s;
    while (IsBlank(*p)) ++p;
    // strtoull accepts a minus sign and wraps the result, which would turn "-1" into
    // 18446744073709551615. Blanks are skipped first so that the sign is seen behind them too.
    if (*p == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    out = v;
    return true;
}

// A longer source is cut to N - 1 characters without notice. strncpy fills the rest of a longer
// array with NULs, and the last byte is set by hand because strncpy writes no NUL when the source
// fills the range.
template <size_t N>
void CopyField(char (&dst)[N], char const* src) {
    std::strncpy(dst, src, N - 1);
    dst[N - 1] = '\0';
}

}  // namespace

// ---- chunk header ----

bool ChunkInfo::IsChunkHeader(char const* buffer, int length) {
    return StartsWith(buffer, length, kChunkHeaderTag, sizeof kChunkHeaderTag - 1);
}

// Builds the header in a buffer the object owns. The caller must not free the result, and a later
// call overwrites it or replaces the buffer. size is read as the wanted size and receives the one
// used, which is at least kDefaultHeaderSize; a null size means that default. Returns null for an
// unknown archive file, a missing buffer or failed memory.
char* ChunkInfo::GetChunkHeader(int afId, unsigned long fileSeqNo, bool nas, unsigned long tagHeaderOffset,
                                int* size) {
    int const remembered = m_chunkHeaderSize;
    int newSize = size ? *size : kDefaultHeaderSize;
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) {
        ZQlog(m_log.get(), 1,
              "**ERROR** Could not create chunk header for archive file id = %d as this archFile is not found in the "
              "chunk map.",
              afId);
        return nullptr;
    }
    if (!m_chunkHeaderBuffer) return nullptr;
    newSize = std::max(newSize, kDefaultHeaderSize);
    if (size) *size = newSize;
    // The buffer holds at least m_chunkHeaderSize + 1 bytes, so new memory is needed just when the
    // request exceeds the remembered size. The old buffer stays in place until the new one exists,
    // and a failed allocation leaves both it and the remembered size valid.
    if (newSize > remembered) {
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[static_cast<size_t>(newSize) + 1]);
        if (!bigger) return nullptr;
        m_chunkHeaderBuffer = std::move(bigger);
    }
    m_chunkHeaderSize = newSize;
    char* buf = m_chunkHeaderBuffer.get();
    // The area behind the text is blank instead of holding bytes of an earlier header. snprintf
    // still puts a NUL right after the text, so a string reader stops there, while a writer of
    // newSize bytes sends the blanks as well.
    std::memset(buf, ' ', static_cast<size_t>(newSize));
    buf[newSize] = '\0';
    CDMArchFileInfo const& r = it->second;
    // The NAS form is version 2, on one line, and carries TagHeaderOffset; the other form is
    // version 3 with blank, newline, blank between fields. ParseHeader reads both with the same
    // key search, as a newline counts as a blank, and picks its table by the version number.
    if (nas) {
        std::snprintf(buf, static_cast<size_t>(newSize),
                      "CHUNK_HEADER_VERSION 2 HeaderSize %d FileId %lu FileSeqNo %lu ChunkSeqNo %lu ChunkVol %llu "
                      "ChunkVolFM %d TagHeaderOffset %lu CHUNK_HEADER_END 2",
                      newSize, static_cast<unsigned long>(afId), fileSeqNo,
                      static_cast<unsigned long>(r.m_chunkSeqNumber), static_cast<unsigned long long>(m_volumeId),
                      m_fileNumber, tagHeaderOffset);
    } else {
        std::snprintf(buf, static_cast<size_t>(newSize),
                      "CHUNK_HEADER_VERSION 3 \n HeaderSize %d \n FileId %lu \n FileSeqNo %lu \n ChunkSeqNo %lu \n "
                      "ChunkVol %llu \n ChunkVolFM %d \n CHUNK_HEADER_END 3 \n",
                      newSize, static_cast<unsigned long>(afId), fileSeqNo,
                      static_cast<unsigned long>(r.m_chunkSeqNumber), static_cast<unsigned long long>(m_volumeId),
                      m_fileNumber);
    }
    return buf;
}

// For text that may lack a NUL: the copy ends at length or at the first NUL, whichever comes
// first, and so gives the other overload a terminated string.
int ChunkInfo::ParseHeader(char const* text, size_t length, ChunkHeaderOnMedia& out) {
    if (!text) return -1;
    std::string copy(text, strnlen(text, length));
    return ParseHeader(copy.c_str(), out);
}

int ChunkInfo::ParseHeader(char const* text, ChunkHeaderOnMedia& out) {
    if (!text) return -1;
    std::string_view const t(text);
    // The header opens the text; a tag found further in is data that merely contains it.
    if (t.substr(0, sizeof kChunkHeaderTag - 1) != kChunkHeaderTag) return -1;
    int32_t version = 0;
    // The first pass has a single row, so the version is a last value and the text after it is
    // ignored. The second pass reads it again with HeaderSize behind it and then demands that the
    // number stand alone.
    KeyField const v[] = {{kChunkHeaderTag, Kind::I32, &version}};
    if (!ParseKeyed(t, v, 1, nullptr)) return -1;
    ChunkHeaderOnMedia h;
    uint64_t vol = 0;
    // Version 2 must have TagHeaderOffset, and hasTagHeaderOffset tells callers that the value
    // came from the text. Versions 1 and 3 share the table without it; other versions are refused.
    if (version == 2) {
        KeyField const f[] = {{kChunkHeaderTag, Kind::I32, &version}, {"HeaderSize", Kind::U64, &h.HeaderSize},
                              {"FileId", Kind::U64, &h.FileId},         {"FileSeqNo", Kind::U64, &h.FileSeqNo},
                              {"ChunkSeqNo", Kind::U64, &h.ChunkSeqNo}, {"ChunkVol", Kind::U64, &vol},
                              {"ChunkVolFM", Kind::U64, &h.ChunkVolFM}, {"TagHeaderOffset", Kind::U64, &h.TagHeaderOffset}};
        // The last field is a number, so a missing end marker is tolerated. When present, it ends
        // the value: "TagHeaderOffset 4 CHUNK_HEADER_END 2" gives 4.
        if (!ParseKeyed(t, f, std::size(f), "CHUNK_HEADER_END")) return -1;
        h.hasTagHeaderOffset = true;
    } else if (version == 3 || version == 1) {
        KeyField const f[] = {{kChunkHeaderTag, Kind::I32, &version}, {"HeaderSize", Kind::U64, &h.HeaderSize},
                              {"FileId", Kind::U64, &h.FileId},         {"FileSeqNo", Kind::U64, &h.FileSeqNo},
                              {"ChunkSeqNo", Kind::U64, &h.ChunkSeqNo}, {"ChunkVol", Kind::U64, &vol},
                              {"ChunkVolFM", Kind::U64, &h.ChunkVolFM}};
        if (!ParseKeyed(t, f, std::size(f), "CHUNK_HEADER_END")) return -1;
    } else {
        return -1;
    }
    // The volume is read as 64 bits, the width the header is printed with, and its low 32 bits are
    // kept.
    h.ChunkVol = static_cast<uint32_t>(vol);
    h.version = version;
    out = h;
    // Both copies are set after the last possible refusal, so m_lastChunkHeader keeps describing
    // the latest header that parsed when a bad one comes in.
    m_lastChunkHeader = h;
    return 0;
}

// ---- chunk-map trailer ----

bool ChunkInfo::IsChunkMapTrailer(char const* buffer, int length) {
    return StartsWith(buffer, length, kChunkMapTrailerTag, sizeof kChunkMapTrailerTag - 1);
}

// Works out the trailer size as whole blocks: one fixed header section, one fixed section per
// archive file, then the metadata strings. Sets size to 0 whenever it returns false.
bool ChunkInfo::calculateMaxChunkMapTrailerSize(int const& blockSize, int& size, int archFiles) {
    if (blockSize < 1) {
        size = 0;
        ZQlog(m_log.get(), 1, "Failed create chunk map trailer. Invalid block size recieved.");
        return false;
    }
    int64_t need = static_cast<int64_t>(std::max(archFiles, 0)) * kTrailerArchFileSection + kTrailerHeaderSection;
    // The extra byte is the newline that prepareChunkMapTrailer puts after each string; both
    // places must count it alike.
    for (std::string const& s : m_metadataStrings) need += static_cast<int64_t>(s.size()) + 1;
    // Rounds up to full blocks. With 130 bytes needed and blocks of 64, (130 + 63) / 64 is 3,
    // which gives 192 bytes. The 64-bit arithmetic lets the total pass INT_MAX and be caught below
    // instead of overflowing.
    int64_t const blocks = std::max<int64_t>(1, (need + blockSize - 1) / blockSize);
    int64_t const total = blocks * blockSize;
    if (total > INT_MAX) {
        size = 0;
        ZQlog(m_log.get(), 1, "Failed create chunk map trailer. Trailer of [%lld] bytes is too large.",
              static_cast<long long>(total));
        return false;
    }
    size = static_cast<int>(total);
    return true;
}

// Counterpart of prepareChunkMapTrailer, which allocates with new[]. The pointer is cleared
// through the reference, so a second call does nothing.
void ChunkInfo::freeChunkMapTrailer(char*& buffer) {
    delete[] buffer;
    buffer = nullptr;
}

bool ChunkInfo::prepareChunkMapTrailer(int blockSize, char*& buffer, int& size) {
    return prepareChunkMapTrailer(blockSize, buffer, size, std::string());
}

// On success the caller owns buffer and releases it with freeChunkMapTrailer. On failure buffer is
// null and size is left as it was.
bool ChunkInfo::prepareChunkMapTrailer(int blockSize, char*& buffer, int& size, std::string const& hostName) {
    buffer = nullptr;
    int n = 0;
    // This count fixes the buffer size and the number written to the trailer, so its condition
    // must match the one that skips records in the loop below. Otherwise a section could land
    // outside the space reserved for it.
    for (auto const& kv : m_archFileMap)
        if (kv.second.m_physicalSizeInChunk != 0) ++n;
    int total = 0;
    if (!calculateMaxChunkMapTrailerSize(blockSize, total, n)) return false;
    char* buf = new (std::nothrow) char[static_cast<size_t>(total)];
    if (!buf) {
        ZQlog(m_log.get(), 1, "Failed to allocate memory for chunk map trailer");
        return false;
    }
    // The fill is the character '0', not a zero byte. It remains behind the NUL of each section's
    // text; the parsers do not reach it because they stop at a section's closing line.
    std::memset(buf, '0', static_cast<size_t>(total));
    auto fail = [&](char const* what) {
        ZQlog(m_log.get(), 1, "**ERROR** Chunk map trailer %s of chunk [%lld] does not fit its slot.", what,
              static_cast<long long>(m_chunkId));
        ZqWipe(buf, static_cast<size_t>(total));  // may already hold key texts
        delete[] buf;
        return false;
    };
    // Each line is a name, one blank, the value and a newline, which is the form GetNextNameValue
    // splits. The version line comes first, since parseChunkMapTrailer needs it to decide where
    // the header ends.
    int w = std::snprintf(buf, kTrailerHeaderSection,
                          "%s %d\nTrailerSize %d\nNumberOfArchFilesInChunk %d\nArdmeshId %lld\nChunkId "
                          "%lld\nArchGroupId %d\nCopyId %d\nStreamId %d\nMediaGroupId %d\nFileMarkNumber %d\nVolumeId "
                          "%d\nTotalPhysicalChunkSize %lld\nTotalLogicalChunkSize %lld\nTesmarVersion "
                          "%s\nuniqueMediaIdString %s\nHwEncKey %s\nSIDBEngineId %u\nCargohostVersion %s\n",
                          kChunkMapTrailerTag, 5, total, n, static_cast<long long>(m_ardmeshId),
                          static_cast<long long>(m_chunkId), m_archGroupId, m_copyId, m_streamId, m_mediaGroupId,
                          m_fileNumber, m_volumeId, static_cast<long long>(m_totalPhysicalSize),
                          static_cast<long long>(m_totalLogicalSize), m_ahVersion.c_str(),
                          m_uniqueMediaIdString.c_str(), m_hwKeyTextForTrailer.c_str(), m_sidbEngineId,
                          m_chVersion.c_str());
    // snprintf returns the length the full text would have had, so a result equal to the slot size
    // already means that the text was cut. A cut section is refused, because its closing lines
    // would be missing.
    if (w < 0 || w >= kTrailerHeaderSection) return fail("header");

    int slot = 0;
    for (auto& [id, r] : m_archFileMap) {
        // The lookup comes before the size test, so a record with no data in this chunk also gets
        // its NAS name. The record in the map is changed itself, and with a real name in place the
        // next trailer does not ask again.
        if (r.m_appType == 13 && r.m_fileType == 1 && r.m_chunkSeqNumber == 1 && r.m_nasObjName == "N/A" &&
            !hostName.empty()) {
            ArchiveManagerDS am(r.m_jobId);
            GetAfileInfoArgs_t q;
            q.ullArg[0] = static_cast<uint64_t>(id);
            q.ullArg[1] = static_cast<uint64_t>(m_archGroupId);
            q.ullArg[2] = static_cast<uint64_t>(m_ardmeshId);
            q.ullArg[3] = static_cast<uint64_t>(m_copyId);
            q.ullArg[4] = static_cast<uint64_t>(r.m_jobId);
            q.sText = hostName;
            GetAfileInfoRet_t a;
            CYjError e = am.getAfileInfo(q, a);
            // A failed lookup is logged and does not stop the trailer; the record keeps "N/A".
            if (e.IsError()) {
                ZQlog(m_log.get(), 1,
                      "Unable to determine NDMP backup parameters used for backup to set in chunk trailer. Lookup of "
                      "afile:[%lu] failed with code:[%d].",
                      static_cast<unsigned long>(id), static_cast<int>(FXErrorUtil::Number(e)));
            } else if (a.sNasObjectName != "N/A") {
                r.m_nasObjName = a.sNasObjectName;
                r.m_nasObjVersion = a.ullNasObjectVersion;
            }
        }
        if (r.m_physicalSizeInChunk == 0) continue;
        // slot counts the sections written, not the records visited, so skipped records leave no
        // gap. The parser expects section k at the header size plus k times the section size.
        char* at = buf + kTrailerHeaderSection + static_cast<size_t>(slot) * kTrailerArchFileSection;
        // The order matters to ParseTrailerSection: the version line must come before the key
        // lines, and ObjNameVersionForNAS must be last because reading stops there. An empty NAS
        // name is written as "N/A".
        w = std::snprintf(at, kTrailerArchFileSection,
                          "ArchiveFileVersion %d\nArchFileId %d\nIsArchFileClosed %d\nAppId %d\nJobId %lld\nCreateJobId "
                          "%lld\nAppType %d\nBackupLevel %d\nBackupTime %d\nFileType %d\nFileSeqNo %lld\nClientName "
                          "%s\nArchiveFileName %s\nChunkSeqNumber %lld\nPhysicalSizeInChunk %lld\nLogicalSizeInChunk "
                          "%lld\nPhysicalOffsetForChunk %lld\nLogicalOffsetForChunk %lld\nEncryptionType "
                          "%d\nNeedPassPhrase %d\nDataEncKey %s\nRsaPriKey %s\nObjNameForNAS %s\nObjNameVersionForNAS "
                          "%llu\n",
                          2, id, r.m_closeState == 1 ? 1 : 0, r.m_appId, static_cast<long long>(r.m_jobId),
                          static_cast<long long>(r.m_createJobId), r.m_appType, r.m_backupLevel, r.m_backupTime,
                          r.m_fileType, static_cast<long long>(r.m_fileSeqNo), r.m_clientName.c_str(),
                          r.m_archiveFileName.c_str(), static_cast<long long>(r.m_chunkSeqNumber),
                          static_cast<long long>(r.m_physicalSizeInChunk),
                          static_cast<long long>(r.m_logicalSizeInChunk),
                          static_cast<long long>(r.m_physicalStartOffset),
                          static_cast<long long>(r.m_logicalStartOffset), r.m_encryptionType, r.m_needPassPhrase,
                          r.m_dataEncKey.c_str(), r.m_rsaPriKey.c_str(),
                          r.m_nasObjName.empty() ? "N/A" : r.m_nasObjName.c_str(),
                          static_cast<unsigned long long>(r.m_nasObjVersion));
        if (w < 0 || w >= kTrailerArchFileSection) return fail("archive-file section");
        ++slot;
    }

    size_t off = static_cast<size_t>(kTrailerHeaderSection) + static_cast<size_t>(n) * kTrailerArchFileSection;
    for (std::string const& s : m_metadataStrings) {
        // The total already includes these strings, so this test guards the copy should the two
        // calculations ever differ. Metadata is optional, and the trailer is still delivered
        // without the rest.
        if (off + s.size() + 1 > static_cast<size_t>(total)) {
            ZQlog(m_log.get(), 1, "Optional metadata size exceeded chunk map trailer buffer size");
            break;
        }
        std::memcpy(buf + off, s.data(), s.size());
        // Replaces the '0' fill behind the string with NULs up to the end of the buffer, and the
        // newline then takes the first of them. Strings "ab" and "c" leave "ab\nc\n" followed by
        // NULs.
        std::memset(buf + off + s.size(), 0, static_cast<size_t>(total) - off - s.size());
        buf[off + s.size()] = '\n';
        off += s.size() + 1;
    }
    // The outputs are set once nothing can fail any more, so the caller does not see a half-built
    // trailer.
    buffer = buf;
    size = total;
    return true;
}

// Returns a copy of a trailer text for the log in which the values of the three key names are
// masked. Reading stops at length or at the first NUL.
std::string ChunkInfo::LoggableText(char const* text, size_t length) {
    if (!text) return {};
    std::string_view const t(text, strnlen(text, length));
    static constexpr std::string_view kKeyNames[] = {kTrailerDataKeyName, kTrailerRsaKeyName, kTrailerDriveKeyName};
    static constexpr char kMasked[] = " ****";
    std::string out;
    out.reserve(t.size());
    size_t at = 0;
    while (at < t.size()) {
        std::string_view const* found = nullptr;
        for (auto const& name : kKeyNames)
            if (t.substr(at, name.size()) == name) found = &name;
        if (!found) {
            out += t[at++];
            continue;
        }
        // Wherever the name stands (a damaged text has no trustworthy lines), the rest of its
        // line is the value.
        out += *found;
        at += found->size();
        // find returns npos when the last line has no newline, and min turns that into the end of
        // the text, so a key value cut off in the middle is masked too.
        size_t const eol = std::min(t.find('\n', at), t.size());
        // The mask appears only if something other than blanks follows the name, so the log still
        // shows whether a key was there. The mask has a fixed length and does not tell how long
        // the value was.
        if (t.find_first_not_of(' ', at) < eol) out += kMasked;
        at = eol;
    }
    return out;
}

// Splits off one line in place: the blank and the line feed become NULs, and name and value point
// into the caller's buffer. From "CopyId 2\nStreamId 1\n" it gives "CopyId" and "2" and moves
// cursor to the S. On -1 nothing has been changed. A buffer read this way has lost its separators,
// so a second parse needs a fresh copy.
int ChunkInfo::GetNextNameValue(char*& cursor, char const* end, char*& name, char*& value) {
    if (!cursor || !end || cursor >= end) return -1;
    // The search is limited by the name length and by what is left before end, so text without
    // blanks cannot lead it out of the buffer.
    char* const nameEnd = static_cast<char*>(std::memchr(cursor, ' ', static_cast<size_t>(std::min<ptrdiff_t>(kMaxNameLen, end - cursor))));
    if (!nameEnd) return -1;
    char* const v = nameEnd + 1;
    if (v > end) return -1;
    char* const lf =
        static_cast<char*>(std::memchr(v, '\n', static_cast<size_t>(std::min<ptrdiff_t>(kMaxValueLen, end - v))));
    // A line without its line feed is refused, which keeps a value cut off by the end of the
    // section from being taken as complete.
    if (!lf) return -1;
    *nameEnd = '\0';
    *lf = '\0';
    name = cursor;
    value = v;
    cursor = lf + 1;
    return 0;
}

// Finds the full trailer size from its first section, so that a caller can learn how much to read.
// The lines it passes are split in place. Without a TrailerSize line size is left alone; a value
// of 0 is stored but reported as failure.
bool ChunkInfo::GetChunkMapTrailerSize(char* text, int length, int& size) {
    if (!text) {
        ZQlog(m_log.get(), 1, "Failed to GetChunkMapTrailerSize(). charChunkMapTrailer recieved is NULL.");
        return false;
    }
    char* cur = text;
    char const* const end = text + std::clamp(length, 0, static_cast<int>(kTrailerHeaderSection));
    char *name = nullptr, *value = nullptr;
    while (GetNextNameValue(cur, end, name, value) == 0) {
        if (std::strcmp(name, "TrailerSize") == 0) {
            size = LenientI32(value);
            return size != 0;
        }
    }
    return false;
}

// Reads one archive-file section and returns 0 only on reaching its closing line, so a shortened
// section is an error. Unknown names are skipped. On failure r may be partly filled and should be
// dropped.
int ChunkInfo::ParseTrailerSection(char* text, char const* end, CDMArchFileInfo& r) {
    int version = 0;
    char* cur = text;
    char *name = nullptr, *value = nullptr;
    while (GetNextNameValue(cur, end, name, value) == 0) {
        std::string_view const n(name);
        bool ok = true;
        // Sizes, offsets and job ids use the strict reader, where a value without digits or out of
        // range refuses the section. The lenient fields fall back to 0 or the nearest limit
        // instead.
        if (n == "ArchiveFileVersion") version = LenientI32(value);
        else if (n == "ArchFileId") r.m_archFileId = LenientI32(value);
        else if (n == "IsArchFileClosed") r.m_closeState = LenientI32(value);
        else if (n == "AppId") r.m_appId = LenientI32(value);
        else if (n == "AppType") r.m_appType = LenientI32(value);
        else if (n == "BackupLevel") r.m_backupLevel = LenientI32(value);
        else if (n == "BackupTime") r.m_backupTime = LenientI32(value);
        else if (n == "FileType") r.m_fileType = LenientI32(value);
        else if (n == "FileSeqNo") r.m_fileSeqNo = LenientI32(value);
        else if (n == "ChunkSeqNumber") r.m_chunkSeqNumber = LenientI32(value);
        else if (n == "JobId") ok = StrictI64(value, r.m_jobId);
        else if (n == "CreateJobId") ok = StrictI64(value, r.m_createJobId);
        else if (n == "PhysicalSizeInChunk") ok = StrictI64(value, r.m_physicalSizeInChunk);
        else if (n == "LogicalSizeInChunk") ok = StrictI64(value, r.m_logicalSizeInChunk);
        else if (n == "PhysicalOffsetForChunk") ok = StrictI64(value, r.m_physicalStartOffset);
        else if (n == "LogicalOffsetForChunk") ok = StrictI64(value, r.m_logicalStartOffset);
        else if (n == "EncryptionType") r.m_encryptionType = LenientI32(value);
        else if (n == "NeedPassPhrase") r.m_needPassPhrase = LenientI32(value);
        else if (n == "ClientName") r.m_clientName = value;
        else if (n == "ArchiveFileName") r.m_archiveFileName = value;
        else if (n == kTrailerDataKeyName) r.m_dataEncKey = value;
        else if (n == kTrailerRsaKeyName) {
            r.m_rsaPriKey = value;
            // A version 1 section ends with this key line, so waiting for the NAS lines would
            // fail. The version line must have been read by now.
            if (version == 1) return 0;
        } else if (n == "ObjNameForNAS") r.m_nasObjName = value;
        else if (n == "ObjNameVersionForNAS") {
            if (!StrictU64(value, r.m_nasObjVersion)) return -1;
            return 0;
        }
        if (!ok) return -1;
    }
    // The lines ran out before the closing one was seen.
    return -1;
}

// Reads the header section line by line, then one fixed-size section per archive file. The text is
// split in place and cannot be parsed again. Archive files are appended to out.m_archFiles, so out
// should start empty; after -1 it may hold part of the trailer.
int ChunkInfo::parseChunkMapTrailer(char* text, int length, ChunkMapTrailerInfo& out) {
    if (!text) {
        ZQlog(m_log.get(), 1, "Failed to parseChunkMapTrailer(). charChunkMapTrailer recieved is NULL.");
        return -1;
    }
    out.m_tesmarVersion[0] = '\0';
    // Version 1 ends before the drive-key line, so the field has to be empty beforehand to read as
    // having no key.
    out.m_hwKeyText[0] = '\0';
    int const len = std::max(length, 0);
    char* cur = text;
    // Stops at the end of the header section even when more text was given, so lines of the first
    // archive file cannot be taken for header lines.
    char const* end = text + std::min(len, static_cast<int>(kTrailerHeaderSection));
    char *name = nullptr, *value = nullptr;
    bool done = false;
    while (!done) {
        // The loop ends normally only at a closing line. Running out of lines before that means a
        // damaged or shortened header.
        if (GetNextNameValue(cur, end, name, value) != 0) {
            ZQlog(m_log.get(), 1, "**ERROR** Could not Parse Chunk Map trailer");
            return -1;
        }
        std::string_view const n(name);
        bool ok = true;
        if (n == kChunkMapTrailerTag) out.m_version = LenientI32(value);
        else if (n == "TrailerSize") out.m_trailerSize = LenientI32(value);
        else if (n == "NumberOfArchFilesInChunk") out.m_numArchFiles = LenientI32(value);
        else if (n == "ArdmeshId") out.m_ardmeshId = LenientI64(value);
        else if (n == "ChunkId") ok = StrictI64(value, out.m_chunkId);
        else if (n == "ArchGroupId") out.m_archGroupId = LenientI32(value);
        else if (n == "CopyId") out.m_copyId = LenientI32(value);
        else if (n == "StreamId") out.m_streamId = LenientI32(value);
        else if (n == "MediaGroupId") out.m_mediaGroupId = LenientI32(value);
        else if (n == "FileMarkNumber") out.m_fileMarkNumber = LenientI32(value);
        else if (n == "VolumeId") out.m_volumeId = LenientI32(value);
        else if (n == "TotalPhysicalChunkSize") ok = StrictI64(value, out.m_totalPhysicalSize);
        else if (n == "TotalLogicalChunkSize") ok = StrictI64(value, out.m_totalLogicalSize);
        else if (n == "TesmarVersion") CopyField(out.m_tesmarVersion, value);
        else if (n == "uniqueMediaIdString") {
            CopyField(out.m_uniqueMediaIdString, value);
            // Version 1 closes with this line; later versions go on to the drive-key line.
            done = out.m_version == 1;
        } else if (n == kTrailerDriveKeyName) {
            CopyField(out.m_hwKeyText, value);
            done = true;
        } else if (n == "SIDBEngineId") {
            uint64_t id = 0;
            // The number is read as 64 bits so that one above 4294967295 is noticed and refused
            // rather than cut to its low 32 bits.
            if (!StrictU64(value, id) || id > UINT32_MAX) {
                ZQlog(m_log.get(), 1, "Incorrect engine id [%s]", value);
                return -1;
            }
            out.m_sidbEngineId = static_cast<uint32_t>(id);
        } else if (n == "CargohostVersion") CopyField(out.m_cargohostVersion, value);
        if (!ok) {
            ZQlog(m_log.get(), 1, "**ERROR** Could not Parse Chunk Map trailer");
            return -1;
        }
    }
    if (out.m_numArchFiles < 0) {
        ZQlog(m_log.get(), 1, "**ERROR** Could not Parse Chunk Map trailer- Archive File Information");
        return -1;
    }
    for (int k = 0; k < out.m_numArchFiles; ++k) {
        // Computed in 64 bits because the count comes from the media and may be far too large. The
        // first section that would start at or beyond len ends the parse with an error, whatever
        // the count says.
        int64_t const off = kTrailerHeaderSection + static_cast<int64_t>(k) * kTrailerArchFileSection;
        CDMArchFileInfo r;
        // A section must lie inside the given text.
        if (off >= len || ParseTrailerSection(text + off, text + std::min<int64_t>(off + kTrailerArchFileSection, len), r) != 0) {
            ZQlog(m_log.get(), 1, "**ERROR** Could not Parse Chunk Map trailer- Archive File Information");
            return -1;
        }
        out.m_archFiles.push_back(std::move(r));
    }
    return 0;
}

// ---- archive-file header and trailer, NAS chunk trailer ----

bool ChunkInfo::IsArchiveHeader(char const* buffer, int length) {
    return StartsWith(buffer, length, kArchiveHeaderTag, sizeof kArchiveHeaderTag - 1);
}

bool ChunkInfo::IsArchiveTrailer(char const* buffer, int length) {
    return StartsWith(buffer, length, kArchiveTrailerTag, sizeof kArchiveTrailerTag - 1);
}

int ChunkInfo::ParseArchiveFileHeader(char const* text, DrReaderMetaData& md) { return ParseArchiveText(text, md, false); }

int ChunkInfo::ParseArchiveFileTrailer(char const* text, DrReaderMetaData& md) { return ParseArchiveText(text, md, true); }

// Shared by the archive-file header and trailer, whose texts differ in tag, size key, end marker
// and the two file sizes. A table is put together for the version found, and on success one entry
// is appended to md.aFileList.
int ChunkInfo::ParseArchiveText(char const* text, DrReaderMetaData& md, bool trailer) {
    if (!text) return -1;
    // The bounded copy must outlive the parse, because ParseKeyed works on views into it.
    std::string const work(text, strnlen(text, kWorkText));
    std::string_view const t(work);
    char const* const tag = trailer ? kArchiveTrailerTag : kArchiveHeaderTag;

    int32_t version = 0;
    KeyField const v[] = {{tag, Kind::I32, &version}};
    if (t.substr(0, std::strlen(tag)) != tag || !ParseKeyed(t, v, 1, nullptr)) {
        if (!trailer) ZQlog(m_log.get(), 1, "Incorrect archive file header version string [%s]", work.c_str());
        return -1;
    }
    if (version != 1 && version != 2) return -1;

    DrReaderArchiveInfo e;
    // Fields the text does not supply, such as isAFileClosed for a header, are left at zero.
    std::memset(&e, 0, sizeof e);
    // ParseKeyed writes through untyped pointers with the exact width of each kind, so it fills
    // locals of those widths and the values are assigned to the entry afterwards.
    int32_t firstSize = 0, afId = 0, seqNo = 0, streamId = 0, agId = 0, copyId = 0, appId = 0;
    int32_t appType = 0, level = 0, btime = 0, ftype = 0, subApp = 0;
    int64_t jobId = 0, phys = 0, logical = 0;
    // These sizes are also the byte counts of the memcpy calls below, so they must not exceed the
    // matching arrays of DrReaderArchiveInfo.
    char group[100] = {}, client[128] = {}, name[128] = {}, product[128] = {};
    // The rows must stay in the order of the text. The version 1 trailer names its size
    // HeaderSize, as the headers do.
    std::vector<KeyField> f = {{tag, Kind::I32, &version},
                               {trailer && version == 2 ? "TrailerSize" : "HeaderSize", Kind::I32, &firstSize},
                               {"FileId", Kind::I32, &afId},
                               {"FileSeqNo", Kind::I32, &seqNo},
                               {"StreamId", Kind::I32, &streamId},
                               {"ArchiveFileGroup", Kind::Word, group, sizeof group},
                               {"AgroupId", Kind::I32, &agId},
                               {"CopyId", Kind::I32, &copyId},
                               {"AppId", Kind::I32, &appId}};
    if (version == 2) {
        // ArchiveFileName and TesmarVersion are spans because they may hold blanks. TesmarVersion
        // is the last field of a version 2 header, which makes the end marker compulsory there.
        f.insert(f.end(), {{"JobId", Kind::I64, &jobId},
                           {"AppType", Kind::I32, &appType},
                           {"BackupLevel", Kind::I32, &level},
                           {"BackupTime", Kind::I32, &btime},
                           {"FileType", Kind::I32, &ftype},
                           {"SubAppType", Kind::I32, &subApp},
                           {"ClientName", Kind::FirstWord, client, sizeof client},
                           {"ArchiveFileName", Kind::Span, name, sizeof name},
                           {"TesmarVersion", Kind::Span, product, sizeof product}});
    }
    if (trailer)
        f.insert(f.end(), {{"PhysicalFileSize", Kind::I64, &phys}, {"LogicalFileSize", Kind::I64, &logical}});
    // A version 1 trailer is closed by its own opening tag. The marker is looked for behind the
    // last key, so the tag at the start of the text is not mistaken for it.
    char const* endMarker = trailer ? (version == 2 ? "ARCHIVE_FILE_TRAILER_END" : kArchiveTrailerTag)
                                    : "ARCHIVE_FILE_HEADER_END";
    if (!ParseKeyed(t, f.data(), f.size(), endMarker)) {
        if (trailer)
            ZQlog(m_log.get(), 1, "Invalid archive file trailer version string [%s]", work.c_str());
        else
            ZQlog(m_log.get(), 1, "Incorrect archive file header string [%s]", work.c_str());
        return -1;
    }
    (trailer ? e.trailerSize : e.headerSize) = firstSize;
    e.aFileId = afId;
    e.seqNo = seqNo;
    e.appId = appId;
    e.copyId = copyId;
    e.aGroupId = agId;
    e.streamId = streamId;
    std::memcpy(e.archiveFileGroup, group, sizeof group);
    if (version == 2) {
        e.appType = appType;
        e.backupLevel = level;
        e.backupTime = btime;
        e.fileType = ftype;
        e.subAppType = subApp;
        // The text has a single JobId, so it serves as the creating job too.
        e.jobId = e.createJobId = jobId;
        std::memcpy(e.clientName, client, sizeof client);
        std::memcpy(e.aFileName, name, sizeof name);
        std::memcpy(e.tesmarVersion, product, sizeof product);
    } else {
        // Version 1 texts carry no such names, so the entry gets readable placeholders instead of
        // empty strings.
        CopyField(e.clientName, "<unknown client>");
        CopyField(e.aFileName, "<unknown archive file name>");
        CopyField(e.tesmarVersion, "<unknown tesmar version string>");
    }
    if (trailer) {
        e.trailerVersion = version;
        // Finding a trailer is what marks the archive file as closed; an entry made from a header
        // keeps false.
        e.isAFileClosed = true;
    } else {
        e.headerVersion = version;
    }
    // There is no search for an existing entry with the same id, so reading both the header and
    // the trailer of a file adds two entries.
    md.aFileList.push_back(e);
    return 0;
}

// Gets the two sizes of a NAS chunk from its trailer. The other fields are parsed to check the
// form of the text and then dropped. physical and logical change only on success.
int ChunkInfo::ParseChunkTrailer(char const* text, int64_t& physical, int64_t& logical) {
    if (!text) return -1;
    std::string const work(text, strnlen(text, kWorkText));
    int32_t version = 0, size = 0, afId = 0, seqNo = 0, chunkSeq = 0, fm = 0;
    int64_t vol = 0, log = 0, phys = 0;
    KeyField const f[] = {{"CHUNK_TRAILER_VERSION", Kind::I32, &version}, {"TrailerSize", Kind::I32, &size},
                          {"FileId", Kind::I32, &afId},           {"FileSeqNo", Kind::I32, &seqNo},
                          {"ChunkSeqNo", Kind::I32, &chunkSeq},   {"ChunkVol", Kind::I64, &vol},
                          {"ChunkVolFM", Kind::I32, &fm},         {"ChunkLogicalSize", Kind::I64, &log},
                          {"ChunkPhysicalSize", Kind::I64, &phys}};
    // rfind with position 0 tests the start of the text alone. The version is compared last, since
    // it is filled in by ParseKeyed.
    if (work.rfind("CHUNK_TRAILER_VERSION", 0) != 0 || !ParseKeyed(work, f, std::size(f), "CHUNK_TRAILER_END") ||
        version != 1) {
        ZQlog(m_log.get(), 1, "Invalid chunk trailer [%s]", work.c_str());
        return -1;
    }
    physical = phys;
    logical = log;
    return 0;
}

// Makes this object describe the chunk in md, replacing the earlier one. The old map and totals go
// first, so after false the object holds a partly loaded chunk and must be loaded again before
// use.
bool ChunkInfo::UpdateDrRestoreChunkInfo(DrReaderMetaData const& md) {
    _DrReaderChunkInfo const& c = md.chunkInfo;
    m_archFileMap.clear();
    m_chunkId = c.chunkId;
    m_volumeId = c.volumeId;
    m_fileNumber = static_cast<int>(static_cast<uint32_t>(c.fileMarker));
    m_totalPhysicalSize = c.physicalChunkSize;
    m_totalLogicalSize = c.logicalChunkSize;
    m_chunkHeaderVersion = c.chunkHeaderVersion;
    m_physicalBytesRead = m_logicalBytesRead = 0;
    // Cleared even when the new chunk has no key, so that the key of the previous chunk is not
    // applied to it.
    m_hwKeyBucket.clear();
    // The field is a fixed array that may be filled without a NUL, hence the bounded length. A
    // length of 0 means that the chunk has no drive key.
    size_t const keyLen = strnlen(c.hwEncKey, sizeof c.hwEncKey);
    if (keyLen > 0) {
        std::string wrapped(c.hwEncKey, keyLen);
        bool unwrapped = true;
        try {
            m_hwKeyBucket = Zqc::unWrapKey(wrapped.c_str());
        } catch (ZqException const&) {
            // The catch sets a flag instead of returning, so that the copy of the wrapped key is
            // wiped on both paths.
            unwrapped = false;
        }
        ZqWipe(wrapped);
        if (!unwrapped) {
            // Reading an encrypted chunk without its key would hand out cipher text.
            ZQlog(m_log.get(), 1, "**ERROR** Could not unwrap the drive key of chunk [%lld].",
                  static_cast<long long>(m_chunkId));
            return false;
        }
    }
    ZQlog(m_log.get(), 1,
          "Got new Chunk Info. ChunkId [%lld], ArdmeshId [%d], CopyId[%d], VolumeId [%d], FileNumber [%d], "
          "NumberOfArchFiles [%d]",
          static_cast<long long>(m_chunkId), static_cast<int>(m_ardmeshId), m_copyId, m_volumeId, m_fileNumber,
          static_cast<int>(md.aFileList.size()));
    for (DrReaderArchiveInfo const& a : md.aFileList) {
        CDMArchFileInfo r;
        r.m_archFileId = a.aFileId;
        r.m_physicalSizeInChunk = a.physicalSizeInChunk;
        r.m_logicalSizeInChunk = a.logicalSizeInChunk;
        // The current offsets begin at the start offsets, as nothing of this chunk has been read
        // yet.
        r.m_physicalStartOffset = r.m_currentPhysicalOffset = a.physicalOffsetForChunk;
        r.m_logicalStartOffset = r.m_currentLogicalOffset = a.logicalOffsetForChunk;
        r.m_chunkSeqNumber = c.chunkSeqNo;
        // One refused record ends the load, and the records added before it stay in the map.
        if (!addArchFileInfoToMap(r)) {
            ZQlog(m_log.get(), 1,
                  "Failed to insert New Chunk Info: Archive FileId [%d], PhysicalSizeInCurrChunk [%lld], "
                  "LogicalSizeInCurrChunk [%lld], PhysicalStartOffset [%lld],LogicalStartOffset [%lld]",
                  r.m_archFileId, static_cast<long long>(r.m_physicalSizeInChunk),
                  static_cast<long long>(r.m_logicalSizeInChunk), static_cast<long long>(r.m_physicalStartOffset),
                  static_cast<long long>(r.m_logicalStartOffset));
            return false;
        }
        ZQlog(m_log.get(), 1,
              "New Chunk Info: Archive FileId [%d], PhysicalSizeInCurrChunk [%lld], LogicalSizeInCurrChunk [%lld], "
              "PhysicalStartOffset [%lld], LogicalStartOffset [%lld]",
              r.m_archFileId, static_cast<long long>(r.m_physicalSizeInChunk),
              static_cast<long long>(r.m_logicalSizeInChunk), static_cast<long long>(r.m_physicalStartOffset),
              static_cast<long long>(r.m_logicalStartOffset));
    }
    return true;
}
