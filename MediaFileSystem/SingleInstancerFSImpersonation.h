/*
 * Runs a callable under the logged-on user's token and turns a ZqException into a last error and a
 * return code. ImpersonatedRead keeps two failures apart: no impersonation returns the caller's
 * early value, while a throw from the body is classified by path, or gives -1 without one.
 * Impersonated is the same frame with no path, so both failures give -1.
 */
#pragma once
// The impersonation frame shared by the store's operations (included by its sources only).
#include <optional>
#include <string>
#include <utility>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/ZqException.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"

template <class Body>
int SingleInstancer_FS::ImpersonatedRead(char const* where, std::string const* path, int early, Body&& body) {
    // Declared outside both try blocks, so the impersonation still holds while the second handler
    // classifies the path.
    std::optional<CImpersonator> impersonation;
    try {
        impersonation.emplace(m_LoggedOnUser.GetToken());
    } catch (ZqException const&) {
        Log(1, "%s: Caught exception in impersonation", where);
        MediaFSSetLastError(MMErr::kImpersonation);
        DisplayError(MMErr::kImpersonation, 1, "User impersonation failure");
        return early;
    }
    try {
        return body();
    } catch (ZqException const& e) {
        Log(1, "%s: Caught exception: %s", where, e.getMessage());
        MediaFSSetLastError(MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, e.getErrno())));
        char const* const text = GetWindowsErrorString(static_cast<unsigned int>(e.getErrno()));
        if (path) SetErrorString(text);
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Impersonation failure");
        return path ? ClassifyByPath(*path) : -1;
    }
}

template <class Body>
int SingleInstancer_FS::Impersonated(char const* where, Body&& body) {
    return ImpersonatedRead(where, nullptr, -1, std::forward<Body>(body));
}
