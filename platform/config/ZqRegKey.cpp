/*
 * Ties a section name to a choice of error style. open() checks and stores the name, and
 * getValue() and setValue() hand it to ZqRegistry on each call, so the key holds no file or lock
 * in between and sees later changes. Failures are put in m_status first and then go through
 * Fail(), which throws or answers false.
 */
#include "platform/config/ZqRegKey.h"

#include <cerrno>

#include "platform/base/ZqException.h"

ZqRegKey::ZqRegKey(bool throwOnError) : m_bThrow(throwOnError) {}

ZqRegKey::~ZqRegKey() = default;

bool ZqRegKey::Fail(char const* place) {
    if (m_bThrow)
        throw ZqException(place, m_status.text, __FILE__, __LINE__,
                          static_cast<int>(m_status.code));
    return false;
}

bool ZqRegKey::open(char const* key, bool mustExist) {
    m_status.Clear();
    m_bOpen = false;
    if (!key || !ZqRegistry::ValidSection(key)) {
        m_status.Set(EINVAL, "invalid registry key name");
        return Fail("ZqRegKey::open");
    }
    // Without mustExist a missing section opens too; the first setValue() then creates its header.
    if (mustExist && !ZqRegistry::HasSection(key, m_status)) return Fail("ZqRegKey::open");
    m_key = key;
    m_bOpen = true;
    return true;
}

char const* ZqRegKey::getValue(char const* name) {
    m_status.Clear();
    if (!m_bOpen) {
        m_status.Set(EBADF, "registry key not open");
        Fail("ZqRegKey::getValue");
        return nullptr;
    }
    if (!name) {
        m_status.Set(EINVAL, "missing registry value name");
        Fail("ZqRegKey::getValue");
        return nullptr;
    }
    // ENOENT and EBADMSG both mean the value was not found, so neither throws; getLastError()
    // still tells them apart.
    if (ZqRegistry::Get(m_key, name, m_value, m_status)) return m_value.c_str();
    // Absence is an answer, not a failure.
    if (m_status.code != ENOENT && m_status.code != EBADMSG) Fail("ZqRegKey::getValue");
    return nullptr;
}

bool ZqRegKey::setValue(char const* name, char const* value) {
    m_status.Clear();
    if (!m_bOpen) {
        m_status.Set(EBADF, "registry key not open");
        return Fail("ZqRegKey::setValue");
    }
    if (!name || !value) {
        m_status.Set(EINVAL, "missing registry value name or value");
        return Fail("ZqRegKey::setValue");
    }
    if (!ZqRegistry::Set(m_key, name, value, m_status)) return Fail("ZqRegKey::setValue");
    return true;
}
