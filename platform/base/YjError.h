#pragma once
// Platform error value: a signed 32-bit code (negative = error, bits 16-27 the family)
// plus a shared detail holding the full number, the text and the code locations the
// error passed through. Media-manager numbers exceed 16 bits, so the number lives in
// the detail and the code keeps only its low 16 bits.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FXCodeLocation {
public:
    FXCodeLocation(char const* file, char const* function, int line)
        : m_pszFile(file ? file : ""), m_pszFunction(function ? function : ""), m_iLine(line) {}
    char const* File() const { return m_pszFile; }
    char const* Function() const { return m_pszFunction; }
    int Line() const { return m_iLine; }

private:
    char const* m_pszFile;
    char const* m_pszFunction;
    int m_iLine;
};

#define FXCODELOCATION FXCodeLocation(__FILE__, __func__, __LINE__)

struct FXErrorPrivate {
    uint32_t family = 0;
    int64_t number = 0;
    std::string text;
    struct Where {
        std::string file;
        std::string function;
        int line;
    };
    std::vector<Where> locations;
};

class CYjError {
public:
    CYjError() = default;
    CYjError(int32_t code, std::shared_ptr<FXErrorPrivate> detail)
        : m_iCode(code), m_pDetail(std::move(detail)) {}
    CYjError(CYjError const&) = default;
    CYjError& operator=(CYjError const&) = default;

    static CYjError Success() { return CYjError(); }

    bool IsError() const { return m_iCode < 0; }
    int32_t GetErrorCode() const { return m_iCode; }

    // Records that the error passed through this location on its way up.
    CYjError& Push(FXCodeLocation const& location);

    // Text for logs: "[family number] text (at file:line function <- ...)".
    std::string AsString() const;

    std::shared_ptr<FXErrorPrivate> const& Detail() const { return m_pDetail; }

private:
    int32_t m_iCode = 0;
    std::shared_ptr<FXErrorPrivate> m_pDetail;
};

class FXErrorUtil {
public:
    static constexpr uint32_t kFamilyWin32 = 0x007;
    static constexpr uint32_t kFamilyMM = 0xC02;
    static constexpr uint32_t kFamilyErrNo = 0xCCC;

    static CYjError ErrorMM(FXCodeLocation const& where, int64_t number);
    static CYjError ErrorMM(FXCodeLocation const& where, int64_t number, char const* format, ...)
        __attribute__((format(printf, 3, 4)));
    static CYjError ErrorErrNo(FXCodeLocation const& where, int number);
    static CYjError ErrorErrNo(FXCodeLocation const& where, int number, char const* format, ...)
        __attribute__((format(printf, 3, 4)));
    static CYjError ErrorWin32(FXCodeLocation const& where, int64_t number, char const* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Builds an error of any family; the text is taken as data.
    static CYjError Make(FXCodeLocation const& where, uint32_t family, int64_t number, std::string text);

    static bool IsMM(CYjError const& e);
    static bool IsMM(CYjError const& e, int64_t number);
    static bool IsErrNo(CYjError const& e);
    static bool IsErrNo(CYjError const& e, int number);
    static bool IsWin32(CYjError const& e);
    static bool IsWin32(CYjError const& e, int64_t number);

    // Family (bits 16-27 of the code) and full number of an error; 0 for success.
    static uint32_t Family(CYjError const& e);
    static int64_t Number(CYjError const& e);

    static CYjError& Push(CYjError& e, FXCodeLocation const& where) { return e.Push(where); }
    static std::string AsString(CYjError const& e) { return e.AsString(); }
    // What the error says, for a user: its text, with the system's text of an errno it does
    // not hold already; no code locations (those are for the log). Empty when it says nothing.
    static std::string Text(CYjError const& e);
};
