/*
 * Builds error values and reads them back. The factories end in Make, which packs family and
 * number into the code and puts the full number, the text and the first location into a detail
 * record. Family and Number prefer that record and fall back on the bits of the code, and the
 * Is... tests rest on these two. Copies of an error share one record, so a location pushed through
 * one copy shows in the others.
 */
#include "platform/base/YjError.h"

#include "platform/base/ZqFormat.h"

#include <cstdio>
#include <cstring>

namespace {


// The top bit makes the code negative, so even number 0 counts as an error. Family 0xCCC with
// number 2 gives 0x8CCC0002; family 0xC02 with 70000 (0x11170) keeps only 0x1170 and gives
// 0x8C021170.
int32_t EncodeCode(uint32_t family, int64_t number) {
    uint32_t raw = 0x80000000u | ((family & 0xFFFu) << 16) | (static_cast<uint32_t>(number) & 0xFFFFu);
    int32_t code;
    std::memcpy(&code, &raw, sizeof code);
    return code;
}

char const* FamilyName(uint32_t family) {
    switch (family) {
    case FXErrorUtil::kFamilyMM: return "MM";
    case FXErrorUtil::kFamilyErrNo: return "errno";
    case FXErrorUtil::kFamilyWin32: return "sys";
    default: return "err";
    }
}

}  // namespace

// Success and a bare code have no record to note the location in, so for them this does nothing.
CYjError& CYjError::Push(FXCodeLocation const& location) {
    if (m_pDetail) {
        m_pDetail->locations.push_back({location.File(), location.Function(), location.Line()});
    }
    return *this;
}

std::string CYjError::AsString() const {
    if (!IsError()) return "Success";
    std::string s;
    if (!m_pDetail) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(m_iCode));
        return buf;
    }
    s = "[";
    s += FamilyName(m_pDetail->family);
    s += " ";
    s += std::to_string(m_pDetail->number);
    s += "]";
    if (!m_pDetail->text.empty()) {
        s += " ";
        s += m_pDetail->text;
    }
    if (!m_pDetail->locations.empty()) {
        s += " (at ";
        bool first = true;
        // Locations stand in the order they were added: first where the error was made, then each
        // caller that pushed its own.
        for (auto const& w : m_pDetail->locations) {
            if (!first) s += " <- ";
            first = false;
            char const* base = std::strrchr(w.file.c_str(), '/');
            s += base ? base + 1 : w.file.c_str();
            s += ":" + std::to_string(w.line) + " " + w.function;
        }
        s += ")";
    }
    return s;
}

// File and function names are copied into strings, so the record does not depend on the pointers
// in where.
CYjError FXErrorUtil::Make(FXCodeLocation const& where, uint32_t family, int64_t number, std::string text) {
    auto d = std::make_shared<FXErrorPrivate>();
    d->family = family;
    d->number = number;
    d->text = std::move(text);
    d->locations.push_back({where.File(), where.Function(), where.Line()});
    return CYjError(EncodeCode(family, number), std::move(d));
}

CYjError FXErrorUtil::ErrorMM(FXCodeLocation const& where, int64_t number) {
    return Make(where, kFamilyMM, number, {});
}

CYjError FXErrorUtil::ErrorMM(FXCodeLocation const& where, int64_t number, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = ZqVFormat(format, ap);
    va_end(ap);
    return Make(where, kFamilyMM, number, std::move(text));
}

// The system's text goes to Make directly and is not read as a format.
CYjError FXErrorUtil::ErrorErrNo(FXCodeLocation const& where, int number) {
    return Make(where, kFamilyErrNo, number, std::strerror(number));
}

CYjError FXErrorUtil::ErrorErrNo(FXCodeLocation const& where, int number, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = ZqVFormat(format, ap);
    va_end(ap);
    return Make(where, kFamilyErrNo, number, std::move(text));
}

CYjError FXErrorUtil::ErrorWin32(FXCodeLocation const& where, int64_t number, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = ZqVFormat(format, ap);
    va_end(ap);
    return Make(where, kFamilyWin32, number, std::move(text));
}

uint32_t FXErrorUtil::Family(CYjError const& e) {
    if (!e.IsError()) return 0;
    if (e.Detail()) return e.Detail()->family;
    return (static_cast<uint32_t>(e.GetErrorCode()) >> 16) & 0xFFFu;
}

// Without a detail only the low 16 bits are left, so a bare code made from 70000 reads as 4464.
int64_t FXErrorUtil::Number(CYjError const& e) {
    if (!e.IsError()) return 0;
    if (e.Detail()) return e.Detail()->number;
    return static_cast<uint32_t>(e.GetErrorCode()) & 0xFFFFu;
}

std::string FXErrorUtil::Text(CYjError const& e) {
    if (!e.IsError()) return {};
    std::string text = e.Detail() ? e.Detail()->text : std::string();
    // The system's text is added only when the error's own text lacks it: "open [x]" with ENOENT
    // gains ": " and the system's wording, while a text already ending in that wording stays as it
    // is.
    if (Family(e) == kFamilyErrNo)
        if (std::string const system = std::strerror(static_cast<int>(Number(e))); text.find(system) == std::string::npos)
            text += (text.empty() ? "" : ": ") + system;
    return text;
}

bool FXErrorUtil::IsMM(CYjError const& e) { return Family(e) == kFamilyMM; }
// With a detail the full number is compared, so 70000 is not taken for 4464 although both give the
// same code.
bool FXErrorUtil::IsMM(CYjError const& e, int64_t number) { return IsMM(e) && Number(e) == number; }
bool FXErrorUtil::IsErrNo(CYjError const& e) { return Family(e) == kFamilyErrNo; }
bool FXErrorUtil::IsErrNo(CYjError const& e, int number) { return IsErrNo(e) && Number(e) == number; }
bool FXErrorUtil::IsWin32(CYjError const& e) { return Family(e) == kFamilyWin32; }
bool FXErrorUtil::IsWin32(CYjError const& e, int64_t number) { return IsWin32(e) && Number(e) == number; }
