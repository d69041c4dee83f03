/*
 * Keeps one dlopen handle that is null whenever nothing is loaded, a state Load, GetSymbol and
 * Unload all rely on. Load drops the old library before it checks the path, so a failed call
 * leaves nothing loaded. Addresses from GetSymbol must not be used once Unload has run.
 */
#include "platform/base/YjLibrary.h"

#include <dlfcn.h>

CYjLibrary::~CYjLibrary() { Unload(); }

bool CYjLibrary::Load(char const* path) {
    Unload();
    m_sError.clear();
    if (!path || !*path) {
        m_sError = "no library path";
        return false;
    }
    m_pHandle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!m_pHandle) {
        char const* text = ::dlerror();
        m_sError = text ? text : "cannot load the library";
        return false;
    }
    return true;
}

bool CYjLibrary::GetSymbol(char const* name, void*& address) {
    m_sError.clear();
    address = nullptr;
    if (!m_pHandle) {
        m_sError = "no library loaded";
        return false;
    }
    // A null address is a valid answer of dlsym: only dlerror tells a missing name.
    ::dlerror();
    // dlerror was emptied just before, so text found after this call belongs to this lookup and
    // not to an earlier failure.
    address = ::dlsym(m_pHandle, name);
    if (char const* text = ::dlerror()) {
        m_sError = text;
        address = nullptr;
        return false;
    }
    return true;
}

void CYjLibrary::Unload() {
    if (m_pHandle) ::dlclose(m_pHandle);
    m_pHandle = nullptr;
}
